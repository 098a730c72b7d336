// The run's preparation and its shot loop against a real SQLite store, real project folders and
// real clips: the takes come from a renderer stand-in that films with ffmpeg a clip opening on the
// first frame it is given, and the review stand-in checks what the boundary gate checks (a
// continuing take opens on the continuity frame) before it files the clip as the gates do.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <functional>

#include "core/env_overrides.h"
#include "core/json.h"
#include "core/testing/temp_dir.h"
#include "db/settings_store.h"
#include "db/stores/users.h"
#include "media/jobs/media_job_store.h"
#include "media/music/project/music_project.h"
#include "media/music/run/production_run.h"
#include "media/music/shots/run_preparation.h"
#include "media/music/shots/shot_loop.h"
#include "media/ops/media_files.h"
#include "media/ops/video_tools.h"
#include "server/app_state.h"
#include "server/testing/server_fixtures.h"

namespace sivo::media::music {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using sivo::testing::TempDir;

constexpr const char* kJob = "media_shots_run";

struct RunFramesForTest final : DirectorFrameLookup {
  std::optional<fs::path> frame_of(const std::string&) const override { return std::nullopt; }
};

std::string file_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void ffmpeg_ok(std::vector<std::string> args) {
  args.insert(args.begin(), {"-y", "-loglevel", "error"});
  auto run = run_ffmpeg(args, std::chrono::seconds(120));
  ASSERT_TRUE(run && run->success) << (run ? run->err : run.error().message);
}

// Frame `index` of a clip (or a picture's only frame) as RGB bytes at 320x180.
std::string rgb_of(const fs::path& media, std::optional<int> index, const fs::path& scratch) {
  const fs::path out = scratch / ("rgb_" + make_unique_file_name("f", "rgb"));
  std::vector<std::string> args{"-i", media.string()};
  if (index) args.insert(args.end(), {"-vf", "select=eq(n\\," + std::to_string(*index) + ")"});
  args.insert(args.end(), {"-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", out.string()});
  ffmpeg_ok(args);
  return file_bytes(out);
}

double mean_abs_difference(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return 255;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i)
    sum += std::abs(int(static_cast<unsigned char>(a[i])) - int(static_cast<unsigned char>(b[i])));
  return sum / static_cast<double>(a.size());
}

// The renderer stand-in: a 320x180 10 fps clip of at most 2 s that opens on the request's first
// frame (a card of its own colour when it has none) while a square slides in from the left, so
// every clip ends on a different frame than it began.
struct FilmingRenderer {
  fs::path outputs;
  std::vector<json> requests;
  int calls = 0;
  asio::awaitable<json> operator()(json request) {
    requests.push_back(request);
    ++calls;
    const fs::path clip = outputs / make_unique_file_name("take", "mp4");
    const double seconds = std::min(request.value("duration_seconds", 2.0), 2.0);
    static const char* colours[] = {"navy", "darkgreen", "maroon", "purple", "teal", "olive"};
    const std::string box = colours[calls % 6];
    std::vector<std::string> args;
    if (request.contains("first_frame_path") && request["first_frame_path"].is_string())
      args = {"-loop", "1", "-i", request["first_frame_path"].get<std::string>()};
    else
      args = {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=10"};
    args.insert(args.end(),
                {"-f", "lavfi", "-i", "color=" + box + ":size=40x40:rate=10", "-filter_complex",
                 "[0:v]scale=320:180,fps=10[b];[b][1:v]overlay=x='-40+t*140':y=70:shortest=1,format=yuv420p",
                 "-t", std::to_string(seconds), "-c:v", "libx264", clip.string()});
    ffmpeg_ok(args);
    co_return json{{"path", clip.string()}, {"engine", request.value("engine", "")}};
  }
};

// The review stand-in. Every take must name an existing clip; a continuing shot's take must open
// on its continuity frame (the boundary gate's question, asked of the decoded pixels); with
// `reject_all` every take fails the movement check. The best take is filed in the project's clips
// with the receipt the provenance check asks for.
struct FilingReview final : ShotReview {
  bool reject_all = false;
  fs::path scratch;
  std::vector<std::pair<fs::path, double>> passed;  // clip, score
  json attempt_log = json::array();
  std::string failure;
  std::vector<double> boundary_differences;

  void begin_shot(RunContext&, const ShotSetup&) override {
    passed.clear();
    attempt_log = json::array();
    failure.clear();
  }
  asio::awaitable<bool> review_take(RunContext&, const ShotSetup& shot, uint32_t take, int64_t seed,
                                    json result) override {
    json attempt{{"attempt", take + 1}, {"seed", seed}, {"engine", result.value("engine", "")}};
    const fs::path clip = result.value("path", "");
    if (!fs::is_regular_file(clip)) {
      failure = "Generation returned no exact local artifact path";
    } else if (reject_all) {
      failure =
          "Generated clip failed the independent movement/camera quality gate: motion=fail, static frames";
    } else if (shot.continues_previous) {
      const double diff =
          mean_abs_difference(rgb_of(clip, 0, scratch), rgb_of(*shot.first_frame, std::nullopt, scratch));
      boundary_differences.push_back(diff);
      failure = diff < 6 ? std::string(kPassedTakeNote) : "continuation boundary SSIM gate failed";
    } else {
      failure = std::string(kPassedTakeNote);
    }
    if (failure != kPassedTakeNote) attempt["error"] = failure;
    attempt_log.push_back(attempt);
    if (failure == kPassedTakeNote) passed.emplace_back(clip, 0.5 + take);
    co_return passed.size() >= shot.candidate_target;
  }
  std::string previous_failure() const override { return failure; }
  bool has_passing_take() const override { return !passed.empty(); }
  json attempts() const override { return attempt_log; }
  asio::awaitable<PhaseResult> accept_best_take(RunContext& ctx, const ShotSetup& shot) override {
    std::vector<double> scores;
    for (const auto& p : passed) scores.push_back(p.second);
    const fs::path best = passed[*pick_accepted_candidate(scores)].first;
    auto filed = co_await run_project_archive(ctx)(best, "clips", "accepted_" + shot.shot_id);
    if (!filed) co_return co_await ctx.fail(filed.error().message);
    ctx.record["accepted_clips"].push_back({{"shot_index", shot.index},
                                            {"shot_id", shot.shot_id},
                                            {"path", best.string()},
                                            {"project_path", filed->string()},
                                            {"source_project_id", ctx.job_id},
                                            {"provenance", "sivo_music_video_project"},
                                            {"asset_role", "approved_production_clip"},
                                            {"all_quality_gates_passed", true},
                                            {"test_asset", false}});
    ctx.edit_list.push_back({{"path", filed->string()}, {"source_in", 0.0}, {"duration", shot.duration}});
    ++ctx.accepted_this_run;
    co_await ctx.save();
    co_return PhaseResult::Continue;
  }
};

class ShotRun : public ::testing::Test {
 protected:
  void SetUp() override {
    server::AppStateInit init;
    init.database = server::testing::open_db(dir_.file("sivora.db"));
    state_ = std::make_shared<server::AppState>(std::move(init));
    ASSERT_EQ(db::get_or_create_user_id(*state_->database, "owner").value_or(0), 1);
    ASSERT_TRUE(db::get_or_create_user_id(*state_->database, "guest").has_value());
    state_->env_overrides->set("HOME", dir_.path().string());
    state_->env_overrides->set("XDG_DATA_HOME", (dir_.path() / "xdg").string());
    state_->env_overrides->set("SIVO_MUSIC_CONTINUITY_SETTLE_MS", "10");
    roots_ = MediaFolderRoots{dir_.path() / "xdg", dir_.path() / "xdg"};
    fs::create_directories(uploads_dir(roots_));
    fs::create_directories(media_outputs_dir(roots_));
    scratch_ = dir_.path() / "scratch";
    fs::create_directories(scratch_);
    // A 6 s stereo 48 kHz song with a click on every beat.
    const fs::path song = uploads_dir(roots_) / "song.wav";
    ASSERT_EQ(std::system(("sox -n -r 48000 -c 2 '" + song.string() +
                           "' synth 6 sine 220 synth 6 square amod 2 2>/dev/null")
                              .c_str()),
              0);
    renderer_.outputs = media_outputs_dir(roots_);
    review_.scratch = scratch_;
  }

  void new_job(int64_t account) {
    MediaJobRecord job;
    job.job_id = kJob;
    job.media_type = "video";
    job.status = MediaJobStatus::preparing;
    ASSERT_TRUE(persist_media_job(*state_->database, account, job));
  }

  static json plan_of(std::vector<std::pair<std::string, std::string>> shots) {
    json list = json::array();
    for (const auto& [id, transition] : shots)
      list.push_back({{"shot_id", id},
                      {"transition", transition},
                      {"duration", 1.5},
                      {"prompt", "Rain over the harbour for " + id},
                      {"visual_direction", "rain over an empty harbour"}});
    return {{"shots", list}, {"duration_seconds", 4.5}};
  }

  // The run's set-up as the frame does it, then the preparation and the loop; the phase result of
  // the last step that ran.
  PhaseResult run(int64_t account, json request, const json& plan) {
    std::optional<PhaseResult> outcome;
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<PhaseResult> {
          RunContext ctx(*state_, RunStart{account, kJob, request, plan}, nullptr);
          EXPECT_EQ(ctx.roots.base, roots_.base);
          if (co_await set_up_run_record(ctx) == PhaseResult::Ended) co_return PhaseResult::Ended;
          for (auto* step : {&apply_revisions_and_resume, &preflight_identity_references,
                             &prepare_run_sources, &verify_clip_provenance})
            if (co_await (*step)(ctx) == PhaseResult::Ended) co_return PhaseResult::Ended;
          FilmingRenderer& renderer = renderer_;
          TakeGenerator generate = [&renderer](json r) -> asio::awaitable<json> {
            co_return co_await renderer(std::move(r));
          };
          const PhaseResult result = co_await render_missing_shots(ctx, review_, generate);
          edit_list_ = ctx.edit_list;
          co_return result;
        },
        [&](std::exception_ptr e, PhaseResult r) {
          if (e) std::rethrow_exception(e);
          outcome = r;
        });
    io.run();
    return outcome.value();
  }

  json record(int64_t account = 1) {
    return load_music_video_project(*state_->database, account, kJob).value_or(json());
  }
  MediaJobRecord job(int64_t account = 1) {
    return load_media_job_record(*state_->database, account, kJob).value();
  }

  TempDir dir_;
  std::shared_ptr<server::AppState> state_;
  MediaFolderRoots roots_;
  fs::path scratch_;
  FilmingRenderer renderer_;
  FilingReview review_;
  json edit_list_;
};

// Three shots that continue one another: each later take opens on the continuity frame, which is
// the previous accepted clip's last frame inside its planned 1.5 s (frame 14 at 10 fps).
TEST_F(ShotRun, AThreeShotPlanOpensEachShotOnTheLastFrameBeforeIt) {
  new_job(1);
  const json plan = plan_of({{"s1", "hard_cut"}, {"s2", "continuous"}, {"s3", "Match Cut"}});
  const json request{{"audio_path", "/api/uploads/song.wav"}, {"rolling_batch_size", 8}, {"seed", 7}};
  ASSERT_EQ(run(1, request, plan), PhaseResult::Continue);

  const json stored = record();
  ASSERT_EQ(stored["accepted_clips"].size(), 3u) << stored.dump(1);
  ASSERT_EQ(renderer_.requests.size(), 3u);
  EXPECT_TRUE(renderer_.requests[0]["first_frame_path"].is_null());
  for (int shot = 1; shot < 3; ++shot) {
    const json& asked = renderer_.requests[shot];
    ASSERT_TRUE(asked["first_frame_path"].is_string()) << asked.dump();
    const fs::path frame = asked["first_frame_path"].get<std::string>();
    EXPECT_EQ(frame.parent_path(), fs::canonical(media_outputs_dir(roots_)));
    EXPECT_TRUE(frame.filename().string().starts_with("sivo_video_continuity_exact_"));
    // The very pixels of the previous clip at its planned end, and not its opening.
    const fs::path previous = stored["accepted_clips"][shot - 1]["project_path"].get<std::string>();
    EXPECT_EQ(rgb_of(frame, std::nullopt, scratch_), rgb_of(previous, 14, scratch_)) << "shot " << shot + 1;
    EXPECT_NE(rgb_of(frame, std::nullopt, scratch_), rgb_of(previous, 0, scratch_));
    EXPECT_DOUBLE_EQ(asked["reference_strength"].get<double>(), 0.42);
    EXPECT_EQ(asked["engine"], "native_neural");
    EXPECT_EQ(asked["seed"], 7 + shot * 10007);
  }
  ASSERT_EQ(review_.boundary_differences.size(), 2u);
  for (double d : review_.boundary_differences) EXPECT_LT(d, 6);
  // The edit list follows the shots; the song and the clips live in the project's own folder.
  ASSERT_EQ(edit_list_.size(), 3u);
  const fs::path project = *music_video_project_dir(roots_, kJob);
  EXPECT_EQ(stored["sources"]["song"], (project / "sources" / "song.wav").string());
  EXPECT_EQ(file_bytes(project / "sources" / "song.wav"), file_bytes(uploads_dir(roots_) / "song.wav"));
  EXPECT_EQ(stored["identity_preflight"]["required"], false);
  EXPECT_EQ(stored["active_attempt"], 1);
  EXPECT_EQ(stored["phase"], "Extending the continuous moving master — quality take 1/3");
  EXPECT_EQ(job().status, MediaJobStatus::generating);
  EXPECT_NEAR(job().progress, 0.08 + 0.78 * 2 / 3, 1e-6);
}

// A batch of two leaves the third shot to the next run, which skips the filmed shots and opens
// the third on the second's last frame.
TEST_F(ShotRun, ABatchStopsAtItsSizeAndTheNextRunSkipsFilmedShots) {
  new_job(1);
  const json plan = plan_of({{"s1", "hard_cut"}, {"s2", "hard_cut"}, {"s3", "continuous"}});
  ASSERT_EQ(run(1, {{"audio_path", "/api/uploads/song.wav"}, {"rolling_batch_size", 2}}, plan),
            PhaseResult::Continue);
  EXPECT_EQ(record()["accepted_clips"].size(), 2u);
  EXPECT_EQ(renderer_.calls, 2);
  ASSERT_EQ(run(1, {{"resume_existing", true}}, plan), PhaseResult::Continue);
  EXPECT_EQ(record()["accepted_clips"].size(), 3u);
  EXPECT_EQ(renderer_.calls, 3) << "filmed shots were rendered again";
  EXPECT_EQ(edit_list_.size(), 3u) << "the earlier clips were verified into the edit list";
}

// Every take of the first shot fails the movement gate: the job fails naming the shot, the record
// keeps every attempt and the retry prompts carry the movement correction.
TEST_F(ShotRun, AShotFailingEveryTakeFailsTheJobNamingTheShot) {
  new_job(2);
  review_.reject_all = true;
  const json plan = plan_of({{"s1", "hard_cut"}, {"s2", "hard_cut"}});
  ASSERT_EQ(run(2, {{"audio_path", "/api/uploads/song.wav"}, {"max_retries_per_shot", 2}}, plan),
            PhaseResult::Ended);
  const MediaJobRecord failed = job(2);
  EXPECT_EQ(failed.status, MediaJobStatus::failed);
  EXPECT_EQ(failed.error.value_or(""),
            "s1 failed the required motion, identity, semantic, anatomy, or temporal quality gates after 2 "
            "attempt(s)");
  const json stored = record(2);
  EXPECT_EQ(stored["status"], "failed");
  EXPECT_EQ(stored["phase"], "s1 failed mandatory quality gates");
  EXPECT_EQ(stored["failed_shot"]["shot_index"], 0);
  EXPECT_EQ(stored["failed_shot"]["shot_id"], "s1");
  ASSERT_EQ(stored["failed_shot"]["attempts"].size(), 2u);
  EXPECT_TRUE(stored["failed_shot"]["attempts"][1]["error"].get<std::string>().find("movement") !=
              std::string::npos);
  ASSERT_EQ(renderer_.requests.size(), 2u) << "the second shot was rendered";
  EXPECT_NE(renderer_.requests[1]["prompt"].get<std::string>().find(
                " Retry 2: give the performer a clear physical action"),
            std::string::npos);
  EXPECT_NE(renderer_.requests[0]["seed"], renderer_.requests[1]["seed"]);
  // The account's rows are its own: nothing was written under the owner's account.
  EXPECT_FALSE(load_music_video_project(*state_->database, 1, kJob));
  EXPECT_FALSE(load_media_job_record(*state_->database, 1, kJob));
}

// Revising only shot_2 reopens index 1: its clip is filmed again from shot_1's last frame, and the
// other clips keep their bytes.
TEST_F(ShotRun, ReviseOnlyShot2ReopensIndexOneAndKeepsTheOtherClips) {
  new_job(1);
  const json plan = plan_of({{"shot_1", "hard_cut"}, {"shot_2", "continuous"}, {"shot_3", "hard_cut"}});
  ASSERT_EQ(run(1, {{"audio_path", "/api/uploads/song.wav"}, {"rolling_batch_size", 8}}, plan),
            PhaseResult::Continue);
  json before = record();
  before["live_preview"] = {{"path", "old preview"}};
  save_music_video_project(*state_->database, roots_, 1, kJob, before);
  std::map<int, std::string> bytes;
  for (const json& clip : before["accepted_clips"])
    bytes[clip["shot_index"].get<int>()] = file_bytes(clip["project_path"].get<std::string>());
  renderer_.requests.clear();

  ASSERT_EQ(run(1,
                {{"resume_existing", true},
                 {"revision_shot_indices", {1}},
                 {"revision_instruction", "more light"},
                 {"rolling_batch_size", 8}},
                plan),
            PhaseResult::Continue);
  const json after = record();
  ASSERT_EQ(renderer_.requests.size(), 1u);
  EXPECT_EQ(renderer_.requests[0]["progress_shot_id"], "shot_2");
  ASSERT_EQ(after["accepted_clips"].size(), 3u);
  std::map<int, std::string> now;
  for (const json& clip : after["accepted_clips"])
    now[clip["shot_index"].get<int>()] = file_bytes(clip["project_path"].get<std::string>());
  EXPECT_EQ(now[0], bytes[0]);
  EXPECT_EQ(now[2], bytes[2]);
  EXPECT_NE(now[1], bytes[1]);
  EXPECT_TRUE(after["live_preview"].is_null());
  EXPECT_EQ(after["review_log"].back()["instruction"], "more light");
  EXPECT_EQ(after["review_log"].back()["shot_indices"], json::array({1}));
  const fs::path clip1 = after["accepted_clips"][0]["project_path"].get<std::string>();
  EXPECT_EQ(rgb_of(renderer_.requests[0]["first_frame_path"].get<std::string>(), std::nullopt, scratch_),
            rgb_of(clip1, 14, scratch_));
}

// Clips an earlier run accepted are reused only with this project's receipt and inside its clips
// folder; the first refusal fails the run naming the shot from 1.
TEST_F(ShotRun, EarlierClipsAreReusedOnlyWithThisProjectsProvenance) {
  const fs::path project = *ensure_music_video_project_dirs(roots_, kJob);
  std::ofstream(project / "clips" / "a.mp4") << "clip a";
  std::ofstream(project / "clips" / "b.mp4") << "clip b";
  std::ofstream(uploads_dir(roots_) / "u.mp4") << "upload";
  auto clip = [&](json index, const fs::path& file) {
    return json{{"shot_index", index},
                {"source_project_id", kJob},
                {"provenance", "sivo_music_video_project"},
                {"asset_role", "approved_production_clip"},
                {"all_quality_gates_passed", true},
                {"test_asset", false},
                {"project_path", file.string()}};
  };
  json record{{"plan", plan_of({{"s1", "hard_cut"}, {"s2", "hard_cut"}})},
              {"accepted_clips",
               {clip(9, project / "clips" / "b.mp4"), clip(0, project / "clips" / "a.mp4"),
                clip("x", project / "clips" / "a.mp4")}}};
  auto verified = verify_accepted_clips(record, kJob, project);
  ASSERT_TRUE(std::holds_alternative<json>(verified));
  const json& list = std::get<json>(verified);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["path"], fs::canonical(project / "clips" / "a.mp4").string());
  EXPECT_EQ(list[0]["duration"], 1.5);
  EXPECT_EQ(list[1]["duration"], 3.0) << "a shot beyond the plan";

  struct Row {
    std::function<void(json&)> spoil;
    std::string reason_start;
  };
  const Row rows[] = {
      {[](json& c) { c.erase("test_asset"); }, "Accepted clip lacks current-project provenance"},
      {[](json& c) { c["test_asset"] = true; }, "Accepted clip lacks current-project provenance"},
      {[](json& c) { c["source_project_id"] = "media_other"; },
       "Accepted clip lacks current-project provenance"},
      {[&](json& c) { c["project_path"] = (project / "clips" / "gone.mp4").string(); },
       "Approved project clip is missing from its reusable clips folder"},
      {[&](json& c) { c["project_path"] = (uploads_dir(roots_) / "u.mp4").string(); },
       "Refused non-project footage in final assembly: "},
  };
  for (const Row& row : rows) {
    json spoiled = record;
    spoiled["accepted_clips"] =
        json::array({clip(0, project / "clips" / "a.mp4"), clip(1, project / "clips" / "b.mp4")});
    row.spoil(spoiled["accepted_clips"][1]);
    auto refused = verify_accepted_clips(spoiled, kJob, project);
    ASSERT_TRUE(std::holds_alternative<ClipRefusal>(refused)) << row.reason_start;
    EXPECT_EQ(std::get<ClipRefusal>(refused).shot_index, 1u);
    EXPECT_TRUE(std::get<ClipRefusal>(refused).reason.starts_with(row.reason_start))
        << std::get<ClipRefusal>(refused).reason;
  }

  // Through the run: the job fails with the shot numbered from 1.
  new_job(1);
  json stored = record;
  stored["accepted_clips"] = json::array({clip(0, uploads_dir(roots_) / "u.mp4")});
  save_music_video_project(*state_->database, roots_, 1, kJob, stored);
  ASSERT_EQ(run(1, {{"resume_existing", true}, {"audio_path", "/api/uploads/song.wav"}}, record["plan"]),
            PhaseResult::Ended);
  EXPECT_TRUE(job().error.value_or("").starts_with(
      "Held existing shot 1 for explicit re-review: Refused non-project"))
      << job().error.value_or("");
  EXPECT_EQ(this->record()["failed_shot"]["shot_index"], 0);
  EXPECT_EQ(renderer_.calls, 0);
}

// Director frames by shot id: the later entry wins when its file exists; missing files are skipped.
TEST(DirectorFrames, TheLaterExistingFrameWins) {
  TempDir dir;
  std::ofstream(dir.file("one.png")) << "1";
  std::ofstream(dir.file("two.png")) << "2";
  const json record{
      {"director_frames",
       {{{"shot_id", "s2"}, {"path", dir.file("one.png")}},
        {{"shot_id", "s2"}, {"project_path", dir.file("two.png")}, {"path", dir.file("one.png")}},
        {{"shot_id", "s3"}, {"path", dir.file("gone.png")}},
        {{"shot_index", 4}, {"path", dir.file("one.png")}}}}};
  const auto frames = director_frame_map(record);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames.at("s2"), dir.path() / "two.png");
}

TEST(RunSettingsOfARequest, LimitsAndPolishSwitch) {
  struct Row {
    json request;
    uint32_t retries, batch;
    bool polish;
  };
  const Row rows[] = {
      {json::object(), 3, 2, true},
      {{{"max_retries_per_shot", 0}, {"rolling_batch_size", 0}}, 1, 1, true},
      {{{"max_retries_per_shot", 4}, {"rolling_batch_size", 3}}, 4, 3, true},
      {{{"max_retries_per_shot", 9}, {"rolling_batch_size", 20}}, 6, 8, true},
      {{{"max_retries_per_shot", "5"}, {"rolling_batch_size", -2}}, 3, 2, true},
      {{{"enhance_clips", false}}, 3, 2, false},
      {{{"enhance", false}}, 3, 2, false},
      {{{"enhance_clips", "no"}, {"enhance", false}}, 3, 2, true},
  };
  for (const Row& row : rows) {
    const RunSettings s = read_run_settings(row.request);
    EXPECT_EQ(s.max_retries_per_shot, row.retries) << row.request.dump();
    EXPECT_EQ(s.rolling_batch_size, row.batch) << row.request.dump();
    EXPECT_EQ(s.enhance_clips, row.polish) << row.request.dump();
  }
}

// The song, the photographs and the keyframes come only from inside the media folders.
TEST_F(ShotRun, SourcesSettingsAndUserKeyframes) {
  new_job(1);
  ffmpeg_ok({"-f", "lavfi", "-i", "color=red:size=64x36", "-frames:v", "1",
             (uploads_dir(roots_) / "key.png").string()});
  const json plan = plan_of({{"s1", "hard_cut"}, {"s2", "hard_cut"}, {"s3", "hard_cut"}, {"s4", "hard_cut"}});
  // A number for audio_path is no song, even with a song_path beside it.
  ASSERT_EQ(run(1, {{"audio_path", 5}, {"song_path", "/api/uploads/song.wav"}}, plan), PhaseResult::Ended);
  EXPECT_EQ(job().error.value_or(""), "The uploaded song is no longer available inside Sivo media storage.");
  EXPECT_EQ(record()["phase"], "Song input missing");

  new_job(1);
  const std::string outside = dir_.file("outside.png");
  std::ofstream(outside) << "x";
  ASSERT_EQ(run(1, {{"song_path", "/api/uploads/song.wav"}, {"user_keyframes", {outside}}}, plan),
            PhaseResult::Ended);
  EXPECT_EQ(job().error.value_or(""), "User keyframe 0 is unavailable: " + outside);

  new_job(1);
  renderer_.calls = 0;
  ASSERT_EQ(run(1,
                {{"song_path", "/api/uploads/song.wav"},
                 {"rolling_batch_size", 1},
                 {"keyframes",
                  {"/api/uploads/key.png", {{"shot_index", 5}, {"image_path", "/api/uploads/key.png"}}}}},
                plan),
            PhaseResult::Continue);
  const json stored = record();
  ASSERT_EQ(stored["director_frames"].size(), 1u);
  const fs::path filed = *music_video_project_dir(roots_, kJob) / "sources" / "user_keyframe_s1.png";
  EXPECT_EQ(stored["director_frames"][0], json({{"shot_index", 0},
                                                {"shot_id", "s1"},
                                                {"path", filed.string()},
                                                {"project_path", filed.string()},
                                                {"source", "user_supplied"}}));
  // Shot 1 opens on its keyframe.
  EXPECT_EQ(renderer_.requests.back()["first_frame_path"], filed.string());
}

// Without photographs no preflight script runs: the receipt says no identity was required, there
// are no anchors, and no shot is narrowed to an identity envelope.
TEST_F(ShotRun, WithoutPhotographsThePreflightIsNotRequiredAndNoScriptRuns) {
  const fs::path python = dir_.path() / "face-python";
  const fs::path ran = dir_.path() / "ran";
  std::ofstream(python) << "#!/bin/sh\ntouch '" << ran.string() << "'\necho '{\"ok\": true}'\n";
  ::chmod(python.c_str(), 0755);
  state_->env_overrides->set("SIVO_FACE_QC_PYTHON", python.string());
  new_job(1);
  const json plan{{"shots", {{{"shot_id", "s1"}, {"identity_required", true}, {"prompt", "He sings"},
                              {"duration", 1.5}}}}};
  run(1, {{"audio_path", "/api/uploads/song.wav"}, {"rolling_batch_size", 1}}, plan);
  const json stored = record();
  EXPECT_EQ(stored["identity_preflight"],
            json({{"ok", true},
                  {"required", false},
                  {"schema", "sivo.identity_reference_preflight.v2"},
                  {"identity_profile",
                   {{"schema", "sivo.person_identity_profile.v1"},
                    {"confidence", "not_required"},
                    {"verified_reference_count", 0},
                    {"stores_biometric_embedding", false}}}}));
  EXPECT_EQ(stored["identity_profile"], stored["identity_preflight"]["identity_profile"]);
  EXPECT_EQ(stored["identity_generation_anchors"], json::array());
  EXPECT_EQ(stored["plan"]["shots"][0]["prompt"], "He sings");
  EXPECT_FALSE(stored["plan"]["shots"][0].contains("identity_pose_envelope"));
  EXPECT_FALSE(fs::exists(ran));
}

// The photographs' preflight through our script's interface with a stand-in interpreter: only
// prepared images in the workspace and the supplied photographs become anchors; a bad answer or a
// failing receipt stops the run before any render.
TEST_F(ShotRun, PhotographsPassThePreflightBeforeAnyRender) {
  ffmpeg_ok({"-f", "lavfi", "-i", "color=white:size=64x64", "-frames:v", "1",
             (uploads_dir(roots_) / "face1.png").string()});
  ffmpeg_ok({"-f", "lavfi", "-i", "color=gray:size=64x64", "-frames:v", "1",
             (uploads_dir(roots_) / "face2.png").string()});
  const fs::path python = dir_.path() / "face-python";
  const fs::path answer = dir_.path() / "answer.json";
  const fs::path args_file = dir_.path() / "args.txt";
  // Prints the answer with WORKSPACE replaced by the --prepare-dir it was given (where it also
  // writes the prepared image), and exits with the code in "code".
  std::ofstream(python) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << args_file.string() << "'\n"
                        << "while [ $# -gt 0 ]; do [ \"$1\" = --prepare-dir ] && w=\"$2\"; shift; done\n"
                        << "[ -n \"$w\" ] && echo png > \"$w/anchor_01.png\"\n"
                        << "echo 'no face model' >&2\nsed \"s#WORKSPACE#$w#g\" '" << answer.string() << "'\n"
                        << "exit $(cat '" << dir_.file("code") << "')\n";
  ::chmod(python.c_str(), 0755);
  state_->env_overrides->set("SIVO_FACE_QC_PYTHON", python.string());
  const json plan{
      {"shots",
       {{{"shot_id", "s1"}, {"identity_required", true}, {"prompt", "He sings"}, {"duration", 1.5}},
        {{"shot_id", "s2"}, {"duration", 1.5}}}}};
  const json request{{"audio_path", "/api/uploads/song.wav"},
                     {"identity_reference_paths", {"/api/uploads/face1.png", "/api/uploads/face2.png"}},
                     {"rolling_batch_size", 1}};
  auto set_answer = [&](const std::string& text, int code) {
    std::ofstream(answer) << text;
    std::ofstream(dir_.file("code")) << code;
  };

  struct Failure {
    std::string answer;
    int code;
    std::string message_start;
  };
  const Failure failures[] = {
      {"", 0, "Identity reference preflight returned invalid JSON: "},
      {R"({"ok": true, "usable_paths": ["WORKSPACE/anchor_01.png"]})", 1,
       "None of the supplied performer photographs passed"},
      {R"({"ok": true, "usable_paths": ["/etc/hostname"]})", 0,
       "None of the supplied performer photographs passed"},
  };
  for (const Failure& f : failures) {
    new_job(1);
    set_answer(f.answer, f.code);
    ASSERT_EQ(run(1, request, plan), PhaseResult::Ended) << f.answer;
    const std::string error = job().error.value_or("");
    EXPECT_TRUE(error.starts_with(f.message_start)) << error;
    EXPECT_EQ(record()["phase"], "Performer photographs failed preflight");
    EXPECT_EQ(record()["identity_preflight"], json({{"ok", false}, {"error", error}}));
  }
  EXPECT_TRUE(job().error.value_or("").ends_with(R"(Receipt: {"ok":true,"usable_paths":["/etc/hostname"]})"));
  new_job(1);
  set_answer("", 0);
  run(1, request, plan);
  EXPECT_TRUE(job().error.value_or("").ends_with(". no face model\n"))
      << "standard error follows the parse error";
  EXPECT_EQ(renderer_.calls, 0);

  // A passing receipt: the workspace image and a supplied photograph (named another way) are the
  // anchors, once each; a path elsewhere is ignored. A single view narrows the identity shot.
  new_job(1);
  const std::string face2 = (uploads_dir(roots_) / "." / "face2.png").string();
  set_answer(
      R"({"ok": true, "usable_paths": ["WORKSPACE/anchor_01.png", "WORKSPACE/anchor_01.png", ")" + face2 +
          R"(", "/etc/hostname", 7], "identity_profile": {"confidence": "single_view", "view_coverage": ["frontal"]}})",
      0);
  ASSERT_EQ(run(1, request, plan), PhaseResult::Continue);
  const json stored = record();
  const fs::path workspace = *music_video_project_dir(roots_, kJob) / "sources" / "identity-anchors";
  EXPECT_EQ(stored["identity_generation_anchors"], json({(workspace / "anchor_01.png").string(), face2}));
  EXPECT_EQ(stored["identity_profile"]["confidence"], "single_view");
  const json& shot = stored["plan"]["shots"][0];
  EXPECT_TRUE(shot["prompt"].get<std::string>().ends_with("face-covering prop or edge crop."));
  EXPECT_EQ(shot["identity_pose_envelope"]["allowed"], json({"frontal", "gentle_three_quarter"}));
  EXPECT_FALSE(stored["plan"]["shots"][1].contains("identity_pose_envelope"));
  json again = stored;
  apply_identity_envelope(again);
  EXPECT_EQ(again["plan"]["shots"][0], shot) << "a second pass added the envelope twice";
  // The script's command line, and the Stand-In take of the identity shot with the first anchor.
  std::ifstream in(args_file);
  std::vector<std::string> args;
  for (std::string line; std::getline(in, line);) args.push_back(line);
  ASSERT_EQ(args.size(), 11u);
  EXPECT_TRUE(args[0].ends_with("scripts/identity_reference_quality.py"));
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.begin() + 7),
            (std::vector<std::string>{"--prepare-dir", workspace.string(), "--target-width", "832",
                                      "--target-height", "480"}));
  EXPECT_EQ(args[8], fs::canonical(uploads_dir(roots_) / "face1.png").string());
  ASSERT_EQ(renderer_.requests.size(), 1u);
  EXPECT_EQ(renderer_.requests[0]["engine"], "standin");
  EXPECT_EQ(renderer_.requests[0]["identity_reference_path"], (workspace / "anchor_01.png").string());
  EXPECT_EQ(stored["sources"]["identity_references"],
            json({(workspace.parent_path() / "identity_01.png").string(),
                  (workspace.parent_path() / "identity_02.png").string()}));

  // A resumed run keeps the receipt while its anchors exist, and asks the script again when they
  // are gone.
  fs::remove(args_file);
  ASSERT_EQ(run(1, {{"resume_existing", true}, {"rolling_batch_size", 1}}, plan), PhaseResult::Continue);
  EXPECT_FALSE(fs::exists(args_file));
  json gone = record();
  gone["identity_generation_anchors"] = json::array({dir_.file("deleted.png")});
  save_music_video_project(*state_->database, roots_, 1, kJob, gone);
  ASSERT_EQ(run(1, {{"resume_existing", true}, {"rolling_batch_size", 1}}, plan), PhaseResult::Continue);
  EXPECT_TRUE(fs::exists(args_file));
}

}  // namespace
}  // namespace sivo::media::music

namespace sivo::media::music {
namespace {

// A continuing shot whose previous clip cannot be read fails the run with both texts: the job's
// names the shot and why it could not continue, the record's the frame it could not take.
TEST_F(ShotRun, AnUnreadablePreviousClipFailsTheContinuingShot) {
  new_job(1);
  const json plan = plan_of({{"s1", "hard_cut"}, {"s2", "continuous"}});
  const fs::path project = *ensure_music_video_project_dirs(roots_, kJob);
  std::ofstream(project / "clips" / "accepted_s1.mp4") << "not a video";
  json stored{{"plan", plan},
              {"accepted_clips",
               {{{"shot_index", 0},
                 {"project_path", (project / "clips" / "accepted_s1.mp4").string()},
                 {"source_project_id", kJob},
                 {"provenance", "sivo_music_video_project"},
                 {"asset_role", "approved_production_clip"},
                 {"all_quality_gates_passed", true},
                 {"test_asset", false}}}}};
  save_music_video_project(*state_->database, roots_, 1, kJob, stored);
  ASSERT_EQ(run(1, {{"resume_existing", true}, {"audio_path", "/api/uploads/song.wav"}}, plan),
            PhaseResult::Ended);
  const std::string error = job().error.value_or("");
  EXPECT_TRUE(error.starts_with("s2 could not continue from the previous moving clip: ")) << error;
  const json after = record();
  EXPECT_EQ(after["status"], "failed");
  EXPECT_TRUE(after["phase"].get<std::string>().starts_with("s2 could not extract its continuity frame: "));
  EXPECT_EQ(error.substr(error.find(": ") + 2),
            after["phase"].get<std::string>().substr(after["phase"].get<std::string>().find(": ") + 2));
  EXPECT_EQ(renderer_.calls, 0);
}

// An identity shot on another engine renders a motion plate first and casts the performer onto
// it; a plate that fails or names no file is the take's error, with the plate's answer attached.
TEST_F(ShotRun, TheMotionPlateRouteRendersTwiceAndCarriesThePlate) {
  new_job(1);
  const json plan{{"shots",
                   {{{"shot_id", "s1"},
                     {"identity_required", true},
                     {"engine", "wan22_animate"},
                     {"prompt", "He sings on the pier"},
                     {"duration", 1.5}}}}};
  std::optional<json> outcome;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        RunContext ctx(*state_, RunStart{1, kJob, {{"performer_name", "Ari"}}, plan}, nullptr);
        ctx.roots = roots_;
        ctx.record = {{"plan", plan}};
        const ShotSetup shot = derive_shot_setup(plan["shots"], 0, 3, RunFramesForTest{});
        TakeInputs take{.take = 0,
                        .prompt = "p",
                        .seed = 11,
                        .identity_reference = "/api/uploads/face.png",
                        .performer_name = "Ari"};
        FilmingRenderer& renderer = renderer_;
        TakeGenerator generate = [&renderer](json r) -> asio::awaitable<json> {
          co_return co_await renderer(std::move(r));
        };
        json cast =
            co_await render_take(ctx, generate, TakeRoute::MotionPlate, shot, take, EngineReadiness{});
        EXPECT_EQ(renderer_.requests.size(), 2u);
        if (renderer_.requests.size() != 2) co_return;
        EXPECT_EQ(renderer_.requests[0]["engine"], "mobilewan");
        EXPECT_EQ(renderer_.requests[1]["engine"], "wan22_animate");
        // The plate's own file drives the replacement.
        EXPECT_EQ(renderer_.requests[1]["driving_video_path"],
                  fs::canonical(cast["motion_driver"]["path"].get<std::string>()).string());
        EXPECT_EQ(renderer_.requests[1]["performer_name"], "Ari");
        EXPECT_EQ(cast["motion_driver"]["engine"], "mobilewan");
        EXPECT_EQ(cast["engine"], "wan22_animate");
        TakeGenerator failing = [](json) -> asio::awaitable<json> {
          co_return json{{"error", "out of memory"}};
        };
        outcome = co_await render_take(ctx, failing, TakeRoute::MotionPlate, shot, take, EngineReadiness{});
        TakeGenerator nameless = [](json) -> asio::awaitable<json> {
          co_return json{{"filename", "gone.mp4"}};
        };
        json lost =
            co_await render_take(ctx, nameless, TakeRoute::MotionPlate, shot, take, EngineReadiness{});
        EXPECT_EQ(lost["error"], "automatic motion-plate generation returned no exact local output");
        EXPECT_EQ(lost["driver"]["filename"], "gone.mp4");
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  ASSERT_TRUE(outcome);
  EXPECT_EQ((*outcome)["error"], "automatic motion-plate generation failed: \"out of memory\"");
  EXPECT_EQ((*outcome)["driver"], json({{"error", "out of memory"}}));
  EXPECT_EQ(renderer_.requests.size(), 2u) << "no character replacement after a failed plate";
}

}  // namespace
}  // namespace sivo::media::music

namespace sivo::media::music {
namespace {

// Our own preflight script, where the face models are not installed, judges no photograph: the
// run stops before any render and the receipt it quotes says why.
TEST_F(ShotRun, OurPreflightScriptWithoutFaceModelsStopsTheRunAndSaysWhy) {
  new_job(1);
  ffmpeg_ok({"-f", "lavfi", "-i", "color=white:size=64x64", "-frames:v", "1",
             (uploads_dir(roots_) / "face1.png").string()});
  const char* home = std::getenv("HOME");
  state_->env_overrides->set("SIVO_FACE_QC_PYTHON",
                             std::string(home ? home : "") + "/.cache/sivora/llama-3.22.1/venv/bin/python");
  const json plan{{"shots", {{{"shot_id", "s1"}, {"identity_required", true}, {"duration", 1.5}}}}};
  ASSERT_EQ(
      run(1, {{"audio_path", "/api/uploads/song.wav"}, {"identity_reference_path", "/api/uploads/face1.png"}},
          plan),
      PhaseResult::Ended);
  const std::string error = job().error.value_or("");
  EXPECT_TRUE(error.starts_with("None of the supplied performer photographs passed")) << error;
  const auto parsed = parse_json(error.substr(error.find("Receipt: ") + 9));
  ASSERT_TRUE(parsed) << error;
  const json& receipt = *parsed;
  EXPECT_EQ(receipt["ok"], false);
  EXPECT_EQ(receipt["required"], true);
  EXPECT_EQ(receipt["schema"], "sivo.identity_reference_preflight.v2");
  EXPECT_TRUE(receipt["error"].get<std::string>().starts_with("the face identity models are not installed"));
  EXPECT_EQ(renderer_.calls, 0);
}

}  // namespace
}  // namespace sivo::media::music

namespace sivo::media::music {
namespace {

// A run that could never progress fails instead of handing over to successor after successor: a
// plan without shots, a stored project nobody can read (its row is kept), and a batch that filmed
// nothing while shots lack clips (a repeated clip of one shot covers only that shot).
TEST_F(ShotRun, ARunThatCannotProgressFailsInsteadOfLoopingForever) {
  new_job(1);
  ASSERT_EQ(run(1, {{"audio_path", "/api/uploads/song.wav"}}, json{{"shots", json::array()}}),
            PhaseResult::Ended);
  EXPECT_EQ(job().error.value_or(""), "The music-video plan has no shots to render");
  EXPECT_EQ(renderer_.calls, 0);

  new_job(1);
  const std::string key = std::string(kMusicProjectKeyPrefix) + kJob;
  ASSERT_TRUE(db::upsert_setting(*state_->database, nullptr, 1, key, "{not json"));
  ASSERT_EQ(run(1, {{"resume_existing", true}}, plan_of({{"s1", "hard_cut"}})), PhaseResult::Ended);
  EXPECT_TRUE(job().error.value_or("").ends_with("could not be read, so its production cannot resume"))
      << job().error.value_or("");
  EXPECT_EQ(db::read_setting_row(*state_->database, 1, key).value_or(""), "{not json");

  // Two clips of shot 1 and none of shot 2: the hand-off counts one shot covered and, with nothing
  // filmed in this batch, fails naming the shot without a clip.
  new_job(1);
  const json plan = plan_of({{"s1", "hard_cut"}, {"s2", "hard_cut"}});
  std::optional<PhaseResult> outcome;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<PhaseResult> {
        RunContext ctx(*state_, RunStart{1, kJob, json::object(), plan}, nullptr);
        ctx.record = {
            {"plan", plan},
            {"accepted_clips", {{{"shot_index", 0}, {"path", "a"}}, {{"shot_index", 0}, {"path", "b"}}}}};
        co_return co_await continue_or_hand_off(ctx);
      },
      [&](std::exception_ptr e, PhaseResult r) {
        if (e) std::rethrow_exception(e);
        outcome = r;
      });
  io.run();
  EXPECT_EQ(outcome, PhaseResult::Ended);
  EXPECT_TRUE(job().error.value_or("").find("s2 has no accepted clip") != std::string::npos)
      << job().error.value_or("");
}

}  // namespace
}  // namespace sivo::media::music
