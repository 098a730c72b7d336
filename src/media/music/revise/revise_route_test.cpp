#include "media/music/revise/revise_route.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <mutex>

#include "core/log.h"
#include "core/testing/stub_http_server.h"
#include "lanes/lane_runtime_state.h"
#include "media/image/media_state.h"
#include "media/music/project/music_project.h"
#include "media/music/run/run_registry.h"
#include "server/app_state.h"
#include "server/testing/server_fixtures.h"

namespace sivo::media::music {
namespace {

using nlohmann::json;

// A chat lane that answers every request with one scripted assistant text and keeps the bodies.
class ScriptedLane {
 public:
  explicit ScriptedLane(std::string answer)
      : answer_(std::move(answer)), server_([this](const sivo::testing::StubRequest& r, sivo::testing::StubConnection& c) {
          {
            std::lock_guard lock(mutex_);
            bodies_.push_back(json::parse(r.body, nullptr, false));
          }
          c.send_response(200, "application/json",
                          json{{"choices", {{{"message", {{"role", "assistant"}, {"content", answer_}}}}}}}.dump());
        }) {}
  uint16_t port() const { return server_.port(); }
  std::vector<json> bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

 private:
  const std::string answer_;
  mutable std::mutex mutex_;
  std::vector<json> bodies_;
  sivo::testing::StubHttpServer server_;
};

constexpr const char* kProject = "media_revisetest0";

json three_shots(const std::string& status) {
  json shots = json::array();
  for (int i = 0; i < 3; ++i)
    shots.push_back({{"shot_id", "shot_00" + std::to_string(i + 1)},
                     {"start", 2.0 * i},
                     {"end", 2.0 * (i + 1)},
                     {"lyric", "line " + std::to_string(i + 1)},
                     {"identity_required", i == 1},
                     {"visual_direction", "old direction " + std::to_string(i + 1)}});
  return json{{"status", status},
              {"plan", {{"shots", shots}}},
              {"accepted_clips", {{{"shot_index", 0}}, {{"shot_index", 2}}}},
              {"performer_name", "Ada"}};
}

// A revision answers at once and starts the resumed run, which first waits for the render lock:
// the fixture holds it, as a renderer of another process would, so the run never gets going.
class ReviseRoute : public ::testing::Test {
 protected:
  ~ReviseRoute() override { release_lock(); }
  void hold_lock() {
    if (lock_fd_ >= 0) return;
    lock_fd_ = ::open(lock_file().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(lock_fd_, LOCK_EX | LOCK_NB), 0);
  }
  void release_lock() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = -1;
  }
  void make_state(uint16_t lane_port) {
    hold_lock();
    server::AppStateInit init;
    init.database = server::testing::open_db((dir_.path() / "node.db").string());
    init.lanes = std::make_shared<lanes::LaneRuntimeState>(lanes::LanePorts{.main = lane_port, .operator_lane = lane_port});
    init.http_client = std::make_shared<HttpClient>();
    state_ = std::make_shared<server::AppState>(std::move(init));
    state_->env_overrides->set("XDG_DATA_HOME", (dir_.path() / "share").string());
    state_->env_overrides->set("SIVO_MEDIA_RENDER_LOCK", lock_file().string());
  }
  std::filesystem::path lock_file() const { return dir_.path() / "render.lock"; }

  void store(const json& project) {
    save_music_video_project(*state_->database, media_roots(*state_), 1, kProject, project);
  }
  json stored() { return load_music_video_project(*state_->database, 1, kProject).value_or(json()); }

  // Runs the revision on a private io_context up to its answer; a run it started is left unstarted.
  ProjectAnswer revise(json body, const CandidateChecks* candidates = nullptr) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, revise_music_video_project(*state_, 1, kProject, std::move(body), candidates),
                                      boost::asio::use_future);
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      io.run_one_for(std::chrono::milliseconds(50));
    return done.get();
  }

  sivo::testing::TempDir dir_;
  std::shared_ptr<server::AppState> state_;
  int lock_fd_ = -1;
};

TEST_F(ReviseRoute, TheDirectorWritesOneReplacementPerChosenShot) {
  ScriptedLane lane(R"(["a bright market at noon", "Ada sings under a skylight"])");
  make_state(lane.port());
  store(three_shots("failed"));
  const ProjectAnswer answer = revise(json{{"instruction", "brighter, more life"}, {"shot_indices", {2, 1}}});
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body["revised_shot_indices"], json({1, 2})) << answer.body.dump();
  EXPECT_EQ(answer.body["windows_rebalanced"], false);

  const auto bodies = lane.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  const std::string asked = bodies[0]["messages"][1]["content"];
  EXPECT_NE(asked.find("Revise these shots inside the existing edit in response to this director critique: brighter, "
                       "more life."),
            std::string::npos)
      << asked;
  EXPECT_NE(asked.find("shot_002 [PERFORMER: show exactly one recognisable supplied performer] — line 2"),
            std::string::npos);
  EXPECT_NE(asked.find("shot_003 [STORY ONLY: the supplied performer must not appear] — line 3"), std::string::npos);

  // The first text went to shot 1 (a performer shot that does not name Ada: opened with the
  // sole-performer sentence); the second, naming Ada, to the story shot 2 with Ada written out.
  const json shots = stored()["plan"]["shots"];
  EXPECT_EQ(shots[1]["visual_direction"],
            "Exactly one recognisable supplied performer is the sole principal performer. a bright market at noon");
  EXPECT_EQ(shots[2]["visual_direction"], "an anonymous story character sings under a skylight");
  EXPECT_EQ(shots[0]["visual_direction"], "old direction 1");
  EXPECT_EQ(stored()["status"], "queued");
  EXPECT_TRUE(music_run_is_live(*state_, kProject));
}

TEST_F(ReviseRoute, AnIncompleteReplacementListLeavesTheProjectUnchanged) {
  const struct {
    const char* name;
    json body;
  } cases[] = {
      {"one text for two shots", json{{"instruction", "more light"}, {"shot_indices", {0, 1}}}},
  };
  for (const auto& c : cases) {
    ScriptedLane lane(R"(["just one"])");
    make_state(lane.port());
    const json before = three_shots("failed");
    store(before);
    const ProjectAnswer answer = revise(c.body);
    EXPECT_EQ(answer.body, (json{{"error",
                                  "Sivo could not author a complete replacement shot list from the critique; the "
                                  "existing project was left unchanged."}}))
        << c.name;
    EXPECT_EQ(stored(), before) << c.name;
    EXPECT_FALSE(music_run_is_live(*state_, kProject)) << c.name;
  }
}

// Shots past the end of the plan are refused as such before anything changes: the director is not
// asked, the performer words of the critique set no flag, the window rebalance is not kept and no
// run starts. A stale project's own pick is inside the plan; a stored failed shot past it is not.
TEST_F(ReviseRoute, ShotsPastThePlanAreRefusedNamingThemAndThePlansShotCount) {
  const std::string three =
      "which has 3 shots (indices 0 to 2, shot_001 to shot_003); the project was left unchanged.";
  const struct {
    const char* name;
    const char* status;
    json body;
    json failed_shot;
    std::string error;
  } cases[] = {
      {"one past the end beside one inside", "failed",
       json{{"instruction", "no performer"}, {"shot_indices", {1, 7}}}, json(),
       "Shot index 7 (shot_008) is past the end of this project's plan, " + three},
      {"the first index past the end", "stopped", json{{"shot_indices", {3, 4}}}, json(),
       "Shot indices 3 (shot_004) and 4 (shot_005) are past the end of this project's plan, " + three},
      {"a stored failed shot past the end", "failed", json::object(), json{{"shot_index", 9}},
       "Shot index 9 (shot_010) is past the end of this project's plan, " + three},
  };
  for (const auto& c : cases) {
    ScriptedLane lane(R"(["one", "two"])");
    make_state(lane.port());
    json before = three_shots(c.status);
    before.erase("accepted_clips");  // so the windows would be rebalanced if the revision went on
    before["plan"]["shots"][1]["transition"] = "continuous";
    before["plan"]["shots"][1]["end"] = 5.0;
    if (!c.failed_shot.is_null()) before["failed_shot"] = c.failed_shot;
    store(before);
    const ProjectAnswer answer = revise(c.body);
    EXPECT_EQ(answer.status, 400) << c.name;
    EXPECT_EQ(answer.body, (json{{"error", c.error}})) << c.name;
    EXPECT_EQ(stored(), before) << c.name;
    EXPECT_TRUE(lane.bodies().empty()) << c.name;
    EXPECT_FALSE(music_run_is_live(*state_, kProject)) << c.name;
  }
}

TEST_F(ReviseRoute, TheStatusDecidesWhetherAProjectMayBeRevised) {
  ScriptedLane lane("[]");
  make_state(lane.port());
  store(three_shots("completed"));
  EXPECT_EQ(revise(json::object()).body,
            (json{{"error", "Only a stopped or fail-closed project can be revised in place."}}));
  EXPECT_EQ(revise(json::object()).status, 200);

  // A project of nobody's: 404.
  boost::asio::io_context io;
  auto missing = boost::asio::co_spawn(io, revise_music_video_project(*state_, 1, "media_other", json::object()),
                                       boost::asio::use_future);
  io.run();
  EXPECT_EQ(missing.get().status, 404);

  // "generating" while another process holds the lock: still rendering.
  store(three_shots("generating"));
  EXPECT_EQ(revise(json::object()).body, (json{{"error", std::string(kStillActivelyRendering)}}));
  // The lock free: the run died; with nothing named, the first shot without a clip is redone, its
  // stored direction kept, and the director is not asked.
  release_lock();
  const ProjectAnswer stale = revise(json::object());
  EXPECT_EQ(stale.body["revised_shot_indices"], json({1})) << stale.body.dump();
  EXPECT_EQ(stored()["plan"]["shots"][1]["visual_direction"],
            "Exactly one recognisable supplied performer is the sole principal performer. old direction 2");
  EXPECT_EQ(stored()["plan"]["shots"][0]["visual_direction"], "old direction 1");
  EXPECT_TRUE(lane.bodies().empty());
}

TEST_F(ReviseRoute, AnAcceptedDirectionSkipsTheDirectorAndFramesCanBeReused) {
  ScriptedLane lane("[]");
  make_state(lane.port());
  json project = three_shots("stopped");
  project["director_frames"] = {{{"shot_index", 1}, {"path", "/f.png"}}};
  store(project);
  log::Capture capture;
  const ProjectAnswer reused = revise(json{{"shot_indices", {1}}, {"reuse_existing_frame", true},
                                           {"accepted_visual_direction", "Ada in warm light"},
                                           {"instruction", "story only shot please"}});
  EXPECT_EQ(reused.body["revised_shot_indices"], json::array()) << reused.body.dump();
  // The accepted revision is told by its answer, the project and the job; no line of its own.
  EXPECT_FALSE(capture.contains(log::Stream::err, "revising"));
  EXPECT_TRUE(lane.bodies().empty());
  const json shot = stored()["plan"]["shots"][1];
  // The critique took the performer out; the accepted text then loses the performer's name.
  EXPECT_EQ(shot["identity_required"], false);
  EXPECT_EQ(shot["visual_direction"], "an anonymous story character in warm light");
}

TEST_F(ReviseRoute, ACritiqueNamingAnArchivedCandidateReusesItInsteadOfRedoingTheShot) {
  ScriptedLane lane("[]");
  make_state(lane.port());
  store(three_shots("failed"));
  const auto folder = music_video_project_dir(media_roots(*state_), kProject);
  ASSERT_TRUE(folder);
  std::filesystem::create_directories(*folder / "takes");
  std::ofstream(*folder / "takes" / "director_shot_002_candidate_01.png") << "png";
  // Checks that pass: the identity and vision models cannot be had here; the archive copies.
  CandidateChecks checks;
  checks.identity = [](const std::filesystem::path&, const std::vector<std::string>&) -> boost::asio::awaitable<Status> {
    co_return Status{};
  };
  checks.vision = [](const std::filesystem::path&, std::string, std::string, bool) -> boost::asio::awaitable<Result<json>> {
    co_return json{{"passed", true}};
  };
  checks.still_direction = [](std::string_view d) { return std::string(d); };
  checks.archive = [](const std::filesystem::path& dir, const std::filesystem::path& source, std::string_view section,
                      std::string_view stem) -> Result<std::filesystem::path> {
    const auto target = dir / section / (std::string(stem) + ".png");
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
    return target;
  };
  const ProjectAnswer answer =
      revise(json{{"instruction", "That frame was right: accept candidate 1."}, {"shot_indices", {1}}}, &checks);
  EXPECT_EQ(answer.body["revised_shot_indices"], json::array()) << answer.body.dump();
  EXPECT_TRUE(lane.bodies().empty());
  const json saved = stored();
  ASSERT_EQ(saved["director_frames"].size(), 1u);
  EXPECT_EQ(saved["director_frames"][0]["shot_index"], 1);
  EXPECT_TRUE(std::filesystem::is_regular_file(*folder / "sources" / "director_frame_shot_002.png"));
  EXPECT_EQ(saved["review_log"][0]["decision"], "accepted_reuse");
  EXPECT_NE(saved["plan"]["shots"][1]["visual_direction"].get<std::string>().find("accept candidate 1"),
            std::string::npos);

  // While that run is live (it waits for the lock), even a project stored as failed is not revised
  // again: the run that failed a moment ago may still be ending.
  store(three_shots("failed"));
  EXPECT_EQ(revise(json{{"shot_indices", {0}}}).body, (json{{"error", std::string(kStillActivelyRendering)}}));

  // On a node without that run, and without the checks, the phrase is an ordinary critique for
  // the director.
  make_state(lane.port());
  EXPECT_TRUE(revise(json{{"instruction", "accept candidate 1"}, {"shot_indices", {1}}}).body.contains("error"));
  EXPECT_EQ(lane.bodies().size(), 4u);  // asked four times, no usable answer
}

}  // namespace
}  // namespace sivo::media::music
