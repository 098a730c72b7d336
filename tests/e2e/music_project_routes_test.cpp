// The music-video project routes through the built binary: a project left behind by a run that
// died is found by its report and resumed once; another process's render lock keeps it untouched;
// a revision rewrites only the chosen shot; an account's project and job stay that account's; the
// project's files are served by their section rules, the performer's photographs only to the
// owning account; an unproven completion is failed. The projects are the rows and folders an
// earlier node process left, written before the node reads them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "node_harness.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kProjectId = "media_0123456789abcdef0123456789abcdef";

// Runs one statement with up to three text or number arguments on the node's database file.
bool run_sql(const fs::path& db_file, const std::string& sql, const std::vector<std::string>& args) {
  sqlite3* db = nullptr;
  bool done = false;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      for (size_t i = 0; i < args.size(); ++i)
        sqlite3_bind_text(st, static_cast<int>(i + 1), args[i].c_str(), -1, SQLITE_TRANSIENT);
      done = sqlite3_step(st) == SQLITE_DONE;
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return done;
}

// The stored job of a music-video project, as the create route writes it.
json job_record(const std::string& status, int64_t updated_at_ms, double progress = 0.4) {
  return json{{"job_id", kProjectId},
              {"client_request_id", "song-1"},
              {"request_fingerprint", "f"},
              {"media_type", "video"},
              {"status", status},
              {"progress", progress},
              {"phase", "Rendering shot 2"},
              {"engine", nullptr},
              {"artifact", nullptr},
              {"probe", nullptr},
              {"error", nullptr},
              {"created_at_ms", updated_at_ms},
              {"updated_at_ms", updated_at_ms},
              {"owner_process", "1@1-dead"}};
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A three-shot project whose first and third shots have accepted clips.
json three_shot_project(const std::string& status, const fs::path& folder) {
  json shots = json::array();
  for (int i = 0; i < 3; ++i)
    shots.push_back({{"shot_id", "shot_00" + std::to_string(i + 1)},
                     {"start", 2.0 * i},
                     {"end", 2.0 * (i + 1)},
                     {"duration", 2.0},
                     {"lyric", "line " + std::to_string(i + 1)},
                     {"identity_required", false},
                     {"visual_direction", "a quiet street at dusk"},
                     {"prompt", "old prompt"}});
  json clips = json::array();
  for (int i : {0, 2})
    clips.push_back({{"shot_index", i}, {"path", (folder / "clips" / ("shot_00" + std::to_string(i + 1) + ".mp4")).string()}});
  return json{{"schema", "sivo.music_video_project.run.v1"},
              {"job_id", kProjectId},
              {"status", status},
              {"phase", "Rendering shot 2"},
              {"plan", {{"shots", shots}, {"duration_seconds", 6.0}}},
              {"accepted_clips", clips},
              {"director_frames", json::array()},
              {"failed_shot", nullptr},
              {"final", nullptr},
              {"production_request", {{"performer_name", "Ada"}}},
              {"sources", {{"song", (folder / "sources" / "song.wav").string()}}}};
}

class MusicProjectRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    std::map<std::string, std::string> more{{"SIVO_MEDIA_RENDER_LOCK", lock_file_.string()},
                                            {"SIVO_MUSIC_VIDEO_STALE_MS", "1000"},
                                            {"SIVO_LLAMA_SERVER_BIN", (work_.path() / "no-engine").string()}};
    for (const auto& [name, value] : extra_env()) more[name] = value;
    node_.emplace(headless_node_env(data_, port_, 0, more), work_.path());
    ASSERT_TRUE(node_->wait_for_line("[Sivo] Sign in: http://127.0.0.1:", 20s)) << node_->output();
    key_ = read_local_key(data_);
    owner_ = register_account("alex", {});
    guest_ = register_account("sam", {{"x-sivo-local-key", key_}});
    ASSERT_FALSE(owner_.empty());
    ASSERT_FALSE(guest_.empty());
    const auto ids = read_node_column(db_file(), "SELECT id FROM users WHERE username = 'sam'");
    ASSERT_EQ(ids.size(), 1u);
    guest_id_ = std::stoll(ids[0]);
  }

  virtual std::map<std::string, std::string> extra_env() const { return {}; }
  fs::path db_file() const { return data_ / "sivora.db"; }
  fs::path project_folder() const { return work_.path() / "share/sivora/projects/music-videos" / kProjectId; }

  std::string register_account(const std::string& name, Headers headers) {
    const std::string credentials = json{{"username", name}, {"password", name + " long phrase 1"}}.dump();
    auto made = call("POST", "/auth/register", std::move(headers), credentials);
    if (made.first != 201) return {};
    auto login = call("POST", "/auth/login", {}, credentials);
    return login.first == 200 ? login.second.value("token", "") : "";
  }

  std::pair<int, json> call(const std::string& method, const std::string& path, Headers headers,
                            const std::string& body = "") {
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto reply = http_send(port_, method, path, headers, body, 30s);
    if (!reply) return {0, json()};
    return {reply->status, json::parse(reply->body, nullptr, false)};
  }
  static Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

  // Leaves the project's rows under `account`: its admission, its job and its document, and the
  // folder with two accepted clips.
  void leave_project(int64_t account, const json& job, const json& project) {
    const std::string user = std::to_string(account);
    ASSERT_TRUE(run_sql(db_file(),
                        "INSERT INTO media_job_admissions (account_id, origin, client_request_id, "
                        "request_fingerprint, job_id) VALUES (?1, 'music_video_project', 'song-1', 'f', ?2)",
                        {user, kProjectId}));
    ASSERT_TRUE(write_node_setting(db_file(), account, std::string("media_job_v1::") + kProjectId, job.dump()));
    ASSERT_TRUE(
        write_node_setting(db_file(), account, std::string("music_video_project_v1::") + kProjectId, project.dump()));
    for (const char* section : {"sources", "takes", "clips", "preview", "review", "delivery"})
      fs::create_directories(project_folder() / section);
    for (const char* clip : {"shot_001.mp4", "shot_003.mp4"})
      std::ofstream(project_folder() / "clips" / clip) << "clip bytes of " << clip;
  }

  std::optional<json> stored(int64_t account, const std::string& prefix) {
    const auto rows = read_node_column(db_file(), "SELECT value FROM settings WHERE user_id = " +
                                                      std::to_string(account) + " AND key = '" + prefix + kProjectId +
                                                      "'");
    if (rows.empty()) return std::nullopt;
    return json::parse(rows[0], nullptr, false);
  }
  std::vector<std::string> owners_of(const std::string& prefix) {
    return read_node_column(db_file(), "SELECT user_id FROM settings WHERE key = '" + prefix + kProjectId + "'");
  }

  TempDir work_;
  fs::path data_ = work_.path() / "data";
  fs::path lock_file_ = work_.path() / "render.lock";
  uint16_t port_ = free_port();
  std::optional<NodeProcess> node_;
  std::string key_, owner_, guest_;
  int64_t guest_id_ = 0;
};

// Holds the render lock file from this test process, as another renderer on the machine would.
class HeldRenderLock {
 public:
  explicit HeldRenderLock(const fs::path& file) : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~HeldRenderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

TEST_F(MusicProjectRoutes, AReadFindsADeadRunAndResumesItOnceUnderItsOwnAccount) {
  leave_project(guest_id_, job_record("generating", now_ms() - 60'000, 0.01),
                three_shot_project("generating", project_folder()));
  const std::string path = std::string("/api/generate/video/music-project/") + kProjectId;

  // Another account, and a request without a token, learn nothing of it.
  EXPECT_EQ(call("GET", path, bearer(owner_)).first, 404);
  EXPECT_EQ(call("GET", path, {}).first, 401);
  EXPECT_EQ(stored(guest_id_, "media_job_v1::").value()["status"], "generating");

  // Two reads at once: one of them resumes the run.
  auto first = std::async(std::launch::async, [&] { return call("GET", path, bearer(guest_)); });
  auto second = std::async(std::launch::async, [&] { return call("GET", path, bearer(guest_)); });
  const auto a = first.get(), b = second.get();
  ASSERT_EQ(a.first, 200) << a.second.dump();
  ASSERT_EQ(b.first, 200) << b.second.dump();
  // The other read saw the lock held, or came after the resumed run had moved the job on.
  auto resumed_here = [](const json& answer) { return answer["job"].value("status", "") == "preparing"; };
  ASSERT_TRUE(resumed_here(a.second) || resumed_here(b.second)) << a.second.dump() << "\n" << b.second.dump();
  const json& resumed = resumed_here(a.second) ? a.second : b.second;
  EXPECT_EQ(resumed["ok"], true);
  EXPECT_EQ(resumed["job"]["status"], "preparing");
  EXPECT_EQ(resumed["job"]["progress"], 0.06);
  EXPECT_EQ(resumed["job"]["phase"], "Resuming interrupted full-song production from 2 approved clips");
  EXPECT_EQ(resumed["project"]["status"], "queued");
  EXPECT_EQ(resumed["project"]["recovery"]["accepted_clips_preserved"], 2);
  EXPECT_EQ(resumed["project"]["recovery"]["resumed_automatically"], true);
  ASSERT_TRUE(node_->wait_for_line("resuming interrupted production", 10s)) << node_->output();
  std::this_thread::sleep_for(1500ms);  // past the stale window again: the registry, not the clock, says no
  EXPECT_EQ(call("GET", path, bearer(guest_)).first, 200);
  EXPECT_EQ(count_of(node_->output(), "resuming interrupted production"), 1u) << node_->output();

  // Everything the reads and the resumed run wrote stays the guest's.
  EXPECT_EQ(owners_of("media_job_v1::"), std::vector<std::string>{std::to_string(guest_id_)});
  EXPECT_EQ(owners_of("music_video_project_v1::"), std::vector<std::string>{std::to_string(guest_id_)});
}

// A revision naming a shot the plan does not have is the caller's mistake: a 400 naming the shot
// and the plan's shot count, with the project, its job and its clips left as they were and no run.
TEST_F(MusicProjectRoutes, ARevisionOfShotsPastThePlanIsABadRequestThatChangesNothing) {
  json project = three_shot_project("failed", project_folder());
  project["failed_shot"] = {{"shot_index", 1}, {"reason", "too dark"}};
  const json job = job_record("failed", now_ms() - 60'000);
  leave_project(1, job, project);
  const json before = stored(1, "music_video_project_v1::").value();
  const std::string path = std::string("/api/generate/video/music-project/") + kProjectId + "/revise";

  auto revised = call("POST", path, bearer(owner_),
                      R"({"instruction":"fix shot_2 and shot_9, story only","shot_indices":[1, 8],
                          "accepted_visual_direction":"a quiet street under bright warm light"})");
  EXPECT_EQ(revised.first, 400);
  EXPECT_EQ(
      revised.second,
      (json{
          {"error",
           "Shot index 8 (shot_009) is past the end of this project's plan, which has 3 shots (indices 0 to "
           "2, shot_001 to shot_003); the project was left unchanged."}}));
  EXPECT_EQ(stored(1, "music_video_project_v1::").value(), before);
  EXPECT_EQ(stored(1, "media_job_v1::").value(), job);
  EXPECT_EQ(read_file_bytes(project_folder() / "clips" / "shot_001.mp4"), "clip bytes of shot_001.mp4");
  EXPECT_EQ(count_of(node_->output(), "[MusicVideo] revising"), 0u) << node_->output();
  // The same project with its shots inside the plan is revised.
  HeldRenderLock lock(lock_file_);  // the resumed run waits for its turn
  ASSERT_TRUE(lock.held());
  EXPECT_EQ(call("POST", path, bearer(owner_), R"({"shot_indices":[2],"accepted_visual_direction":"a pier"})")
                .second.value("revised_shot_indices", json()),
            json({2}));
}

TEST_F(MusicProjectRoutes, AnotherProcessHoldingTheRenderLockLeavesTheProjectAlone) {
  const json job = job_record("generating", now_ms() - 60'000);
  leave_project(1, job, three_shot_project("generating", project_folder()));
  const std::string path = std::string("/api/generate/video/music-project/") + kProjectId;
  {
    HeldRenderLock lock(lock_file_);
    ASSERT_TRUE(lock.held());
    auto revised = call("POST", path + "/revise", bearer(owner_), R"({"shot_indices":[1]})");
    EXPECT_EQ(revised.first, 200);
    EXPECT_EQ(revised.second,
              (json{{"error",
                     "This music-video project is still actively rendering; wait for the current moving take to finish "
                     "before resuming it."}}));
    auto report = call("GET", path, bearer(owner_));
    ASSERT_EQ(report.first, 200);
    EXPECT_EQ(report.second["project"]["phase"],
              "A long native take is still rendering; the durable project remains resumable");
    EXPECT_EQ(report.second["job"]["status"], "generating");
    // Nothing was written: the stored rows are as they were left.
    EXPECT_EQ(stored(1, "media_job_v1::").value(), job);
    EXPECT_EQ(stored(1, "music_video_project_v1::").value()["phase"], "Rendering shot 2");
  }
  // The other renderer ended without a trace: the next read resumes the production.
  auto report = call("GET", path, bearer(owner_));
  ASSERT_EQ(report.first, 200);
  EXPECT_EQ(report.second["project"]["status"], "queued") << report.second.dump();
  EXPECT_EQ(report.second["job"]["status"], "preparing");
}

TEST_F(MusicProjectRoutes, ARevisionRewritesOnlyTheChosenShotAndKeepsTheOtherClips) {
  json project = three_shot_project("failed", project_folder());
  project["failed_shot"] = {{"shot_index", 1}, {"reason", "too dark"}};
  leave_project(1, job_record("failed", now_ms() - 60'000), project);
  const std::string before_first = read_file_bytes(project_folder() / "clips" / "shot_001.mp4");
  const std::string before_third = read_file_bytes(project_folder() / "clips" / "shot_003.mp4");
  const std::string path = std::string("/api/generate/video/music-project/") + kProjectId + "/revise";

  EXPECT_EQ(call("POST", path, bearer(guest_), "{}").first, 404);  // not the guest's project
  auto lock = std::make_unique<HeldRenderLock>(lock_file_);  // the resumed run waits for its turn
  ASSERT_TRUE(lock->held());
  auto revised = call("POST", path, bearer(owner_),
                      R"({"instruction":"only shot_2 with more light","shot_indices":[1],
                          "accepted_visual_direction":"a quiet street under bright warm light"})");
  ASSERT_EQ(revised.first, 200);
  EXPECT_EQ(revised.second["accepted"], true) << revised.second.dump();
  EXPECT_EQ(revised.second["revised_shot_indices"], json({1}));
  EXPECT_EQ(revised.second["instruction"], "only shot_2 with more light");
  EXPECT_EQ(revised.second["status_url"], std::string("/api/generate/video/music-project/") + kProjectId);

  const json job = stored(1, "media_job_v1::").value();
  EXPECT_EQ(job["status"], "preparing");
  EXPECT_EQ(job["progress"], 0.06);
  EXPECT_EQ(job["phase"], "Applying Sivo director revisions in place");
  EXPECT_TRUE(job["error"].is_null());
  const json saved = stored(1, "music_video_project_v1::").value();
  EXPECT_EQ(saved["status"], "queued");
  EXPECT_TRUE(saved["failed_shot"].is_null());
  const json& shots = saved["plan"]["shots"];
  EXPECT_EQ(shots[1]["visual_direction"], "a quiet street under bright warm light");
  EXPECT_EQ(shots[1]["revision_instruction"], "only shot_2 with more light");
  EXPECT_NE(shots[1]["prompt"].get<std::string>().find("Exact lyric context: line 2."), std::string::npos);
  EXPECT_EQ(shots[0]["prompt"], "old prompt");
  EXPECT_EQ(shots[2]["prompt"], "old prompt");
  EXPECT_FALSE(shots[0].contains("revision_instruction"));

  // A second revision while the first is queued is refused, and a read does not start another run.
  EXPECT_EQ(call("POST", path, bearer(owner_), R"({"shot_indices":[0]})").second,
            (json{{"error", "Only a stopped or fail-closed project can be revised in place."}}));
  std::this_thread::sleep_for(1200ms);  // the job is quiet for longer than the stale window
  auto report = call("GET", std::string("/api/generate/video/music-project/") + kProjectId, bearer(owner_));
  EXPECT_EQ(report.second["project"]["phase"],
            "A long native take is still rendering; the durable project remains resumable");
  EXPECT_EQ(count_of(node_->output(), "resuming interrupted production"), 0u);

  // The resumed run takes its turn and ends; the other shots' clips are the same bytes.
  lock.reset();
  EXPECT_TRUE(wait_until(
      [&] {
        const std::string status = stored(1, "media_job_v1::").value().value("status", "");
        return status == "failed" || status == "completed";
      },
      60s))
      << node_->output();
  EXPECT_EQ(read_file_bytes(project_folder() / "clips" / "shot_001.mp4"), before_first);
  EXPECT_EQ(read_file_bytes(project_folder() / "clips" / "shot_003.mp4"), before_third);
}

// The chat lane is a scripted OpenAI-compatible stand-in that answers the director's request.
class MusicProjectDirector : public MusicProjectRoutes {
 protected:
  std::map<std::string, std::string> extra_env() const override {
    return {{"SIVO_LLAMA_PORT", std::to_string(lane_.port())}};
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

  mutable std::mutex mutex_;
  std::vector<std::string> asked_;
  testing::StubHttpServer lane_{[this](const testing::StubRequest& request, testing::StubConnection& connection) {
    if (request.target != "/v1/chat/completions") {
      connection.send_response(404, "application/json", "{}");
      return;
    }
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(request.body);
    }
    const std::string content = R"(Here it is: ["a quiet street flooded with warm morning light"])";
    connection.send_response(200, "application/json",
                             json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}}.dump());
  }};
};

TEST_F(MusicProjectDirector, TheDirectorWritesTheRevisedShotFromTheCritique) {
  leave_project(1, job_record("failed", now_ms() - 60'000), three_shot_project("failed", project_folder()));
  HeldRenderLock lock(lock_file_);  // the resumed run waits: only the revision itself is looked at
  ASSERT_TRUE(lock.held());
  auto revised = call("POST", std::string("/api/generate/video/music-project/") + kProjectId + "/revise",
                      bearer(owner_), R"({"instruction":"only shot_2 with more light","shot_indices":[1]})");
  ASSERT_EQ(revised.first, 200);
  EXPECT_EQ(revised.second["revised_shot_indices"], json({1})) << revised.second.dump();
  const auto requests = asked();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("director critique: only shot_2 with more light."), std::string::npos) << requests[0];
  EXPECT_NE(requests[0].find("shot_002 [STORY ONLY: the supplied performer must not appear] — line 2"),
            std::string::npos);
  // Only the chosen shot is put to the director.
  EXPECT_EQ(requests[0].find("shot_001 ["), std::string::npos) << requests[0];
  EXPECT_EQ(requests[0].find("shot_003 ["), std::string::npos) << requests[0];
  const json shots = stored(1, "music_video_project_v1::").value()["plan"]["shots"];
  EXPECT_EQ(shots[1]["visual_direction"], "a quiet street flooded with warm morning light");
  EXPECT_EQ(shots[0]["prompt"], "old prompt");
}

TEST_F(MusicProjectRoutes, ACompletionWithoutItsPublishedFinalIsFailed) {
  json project = three_shot_project("completed", project_folder());
  const fs::path master = project_folder() / "delivery" / "master.mp4";
  project["final"] = {{"whole_video_review", {{"ship", true}}},
                      {"proof", {{"frame_count", 8}}},
                      {"all_quality_gates_passed", true},
                      {"path", (work_.path() / "gone.mp4").string()},
                      {"project_master_path", master.string()}};
  json job = job_record("completed", now_ms());
  job["artifact"] = {{"filename", "gone.mp4"}, {"url", "/media/outputs/gone.mp4"}, {"media_type", "video"},
                     {"mime_type", "video/mp4"}, {"size_bytes", 3}, {"sha256", "ab"}, {"correlation", ""}};
  leave_project(1, job, project);
  std::ofstream(master) << "mp4";
  auto report = call("GET", std::string("/api/generate/video/music-project/") + kProjectId, bearer(owner_));
  ASSERT_EQ(report.first, 200);
  const std::string verdict =
      "Project was marked completed, but its published final is missing. The archived master remains recoverable at " +
      master.string();
  EXPECT_EQ(report.second["job"]["status"], "failed");
  EXPECT_EQ(report.second["job"]["phase"], "Published artifact is no longer available");
  EXPECT_EQ(report.second["job"]["error"], verdict);
  EXPECT_TRUE(report.second["job"]["artifact"].is_null());
  EXPECT_EQ(stored(1, "music_video_project_v1::").value()["phase"], verdict);
  EXPECT_EQ(stored(1, "media_job_v1::").value()["status"], "failed");
}

TEST_F(MusicProjectRoutes, AJobOfAnotherRouteIsNoProjectAndIsNotAudited) {
  const json job = job_record("completed", now_ms());
  ASSERT_TRUE(run_sql(db_file(),
                      "INSERT INTO media_job_admissions (account_id, origin, client_request_id, request_fingerprint, "
                      "job_id) VALUES (1, 'generate_video', 'clip-1', 'f', ?1)",
                      {kProjectId}));
  ASSERT_TRUE(write_node_setting(db_file(), 1, std::string("media_job_v1::") + kProjectId, job.dump()));
  EXPECT_EQ(call("GET", std::string("/api/generate/video/music-project/") + kProjectId, bearer(owner_)).first, 404);
  EXPECT_EQ(stored(1, "media_job_v1::").value(), job);
  EXPECT_FALSE(stored(1, "music_video_project_v1::").has_value());
}

TEST_F(MusicProjectRoutes, ProjectFilesAreServedByTheirSectionRules) {
  leave_project(guest_id_, job_record("failed", now_ms()), three_shot_project("failed", project_folder()));
  std::ofstream(project_folder() / "sources" / "performer.png") << "photo";
  std::ofstream(project_folder() / "clips" / "notes.txt") << "text";
  const std::string base = std::string("/media/music-projects/") + kProjectId;

  auto clip = http_get(port_, base + "/clips/shot_001.mp4");
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->status, 200);
  EXPECT_EQ(clip->body, "clip bytes of shot_001.mp4");
  EXPECT_EQ(clip->headers["cache-control"], "no-store");
  EXPECT_EQ(clip->headers["content-type"], "video/mp4");

  const struct {
    std::string path;
    int status;
    std::string body;
  } refused[] = {
      {base + "/clip_s/shot_001.mp4", 400, "invalid project asset"},
      {base + "/clips/notes.txt", 400, "invalid project asset"},
      {base + "/clips/%2e%2e", 400, "invalid project asset"},
      {base + "/clips/missing.mp4", 404, "project asset not found"},
      {"/media/music-projects/media_01-23/clips/shot_001.mp4", 400, "invalid project id"},
      // The photographs are not served without the owner's token, in any spelling of their section.
      {base + "/%73ources/performer.png", 404, "project asset not found"},
  };
  for (const auto& c : refused) {
    auto reply = http_get(port_, c.path);
    ASSERT_TRUE(reply) << c.path;
    EXPECT_EQ(reply->status, c.status) << c.path;
    EXPECT_EQ(reply->body, c.body) << c.path;
  }
  const std::string photo = base + "/sources/performer.png";
  EXPECT_EQ(http_get(port_, photo)->status, 401);
  EXPECT_EQ(http_request(port_, "GET", photo, bearer(owner_))->status, 404);
  auto own = http_request(port_, "GET", photo, bearer(guest_));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200);
  EXPECT_EQ(own->body, "photo");
}

}  // namespace
}  // namespace sivo::e2e
