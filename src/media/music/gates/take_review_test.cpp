// A take's review and a shot's acceptance inside a production run's context, over a real SQLite
// file and real project folders: what the run record shows after each way a take ends (saved for
// the creating account), the boundary gate on a continuation shot, and an accepted shot growing
// the live master. The node here has no vision lane, so a take that reaches the semantic review
// is rejected for it: a check that cannot run never passes.
#include "media/music/gates/take_review.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "core/testing/run_awaitable.h"
#include "lanes/lane_supervisor.h"
#include "lanes/model_folders.h"
#include "lanes/testing/lane_test_ports.h"
#include "media/image/media_state.h"
#include "media/jobs/render_lock.h"
#include "media/music/project/music_project.h"
#include "media/ops/media_tool.h"
#include "media/ops/video_gates.h"
#include "server/testing/server_fixtures.h"

namespace sivo::media::music {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sivo::testing::TempDir;

class TakeReview : public ::testing::Test {
 protected:
  void SetUp() override {
    state = server::testing::make_state(server::testing::open_db((dir.path() / "node.db").string()));
    state->env_overrides->set("HOME", dir.path().string());
    python = dir.path() / "python";
    fs::copy_file(media_scripts_dir().parent_path() / "tests/e2e/fixtures/video_gate_python_standin.py", python);
    ::chmod(python.c_str(), 0755);
    const char* home = std::getenv("HOME");
    std::ofstream(python.string() + ".real") << (home ? home : "") << "/.cache/sivora/llama-3.22.1/venv/bin/python";
    std::ofstream(python.string() + ".editor.mode") << "pass";
    state->env_overrides->set("SIVO_VIDEO_QC_PYTHON", python.string());
    state->env_overrides->set("SIVO_VIDEO_GATE_MAX_SECS", "120");

    ctx = std::make_unique<RunContext>(*state, RunStart{2, "media_take_review", json::object(), json::object()},
                                       nullptr);
    ctx->roots = MediaFolderRoots{dir.path() / "user", dir.path() / "local"};
    project = *ensure_music_video_project_dirs(ctx->roots, ctx->job_id);
    song = project / "sources" / "song.wav";
    make("sox", {"-n", "-r", "48000", "-c", "2", song.string(), "synth", "4", "sine", "220"});
    ctx->record = json{{"plan", {{"shots", json::array()}}}, {"sources", {{"song", song.string()}}},
                       {"accepted_clips", json::array()}};
    takes_folder = project / "takes";
    // Two 1 s takes: one moving, one that opens on a red frame.
    make("ffmpeg", {"-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                    "testsrc2=size=320x180:rate=12", "-t", "1", "-pix_fmt", "yuv420p",
                    (takes_folder / "moving.mp4").string()});
    make("ffmpeg", {"-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=red:size=320x180:rate=12",
                    "-t", "1", "-pix_fmt", "yuv420p", (takes_folder / "red.mp4").string()});
    // The previous shot's final frame: a frame of the moving test pattern.
    make("ffmpeg", {"-y", "-hide_banner", "-loglevel", "error", "-i", (takes_folder / "moving.mp4").string(),
                    "-frames:v", "1", (project / "clips" / "last.png").string()});
    archive = [this](fs::path source, std::string section, std::string stem) -> boost::asio::awaitable<Result<fs::path>> {
      if (fail_archive) co_return fail("Could not archive '" + source.string() + "': disk full");
      const fs::path target = project / section / (stem + source.extension().string());
      fs::copy_file(source, target, fs::copy_options::overwrite_existing);
      co_return target;
    };
  }
  static void make(const std::string& program, const std::vector<std::string>& args) {
    const char* path = std::getenv("PATH");
    auto run = run_command_with_timeout(program, args, std::chrono::seconds(60), MapEnv{{"PATH", path ? path : "/bin"}});
    ASSERT_TRUE(run && run->ok) << program << ": " << (run ? run->err : run.error().message);
  }
  TakeShot shot_of(uint32_t index, const char* transition, bool people) {
    TakeShot shot;
    shot.shot_index = index;
    shot.shot = json{{"shot_id", fmt::format("shot_{:03}", index + 1)}, {"transition", transition}, {"duration", 1.0}};
    shot.continuity_frame = project / "clips" / "last.png";
    shot.gates.visual_direction = "a test card";
    shot.gates.camera_execution = "static";
    shot.gates.people_allowed = people;
    return shot;
  }
  TakeVerdict review(const TakeShot& shot, json result, uint32_t take = 0) {
    return sivo::testing::run_awaitable(review_take(*ctx, takes, shot, take, 100 + take, std::move(result), archive));
  }
  json stored() {
    auto doc = load_music_video_project(*state->database, 2, ctx->job_id);
    return doc ? *doc : json();
  }

  TempDir dir;
  std::shared_ptr<server::AppState> state;
  std::unique_ptr<RunContext> ctx;
  fs::path python, project, song, takes_folder;
  ShotTakes takes;
  bool fail_archive = false;
  ProjectArchive archive;
};

TEST_F(TakeReview, EachWayATakeEndsIsRecordedAndSavedForTheCreatingAccount) {
  ctx->settings.enhance_clips = false;
  const TakeShot first = shot_of(0, "hard_cut", true);
  // The generator's own error ends the take as reviewed, without any gate.
  EXPECT_EQ(review(first, json{{"error", "engine crashed"}, {"engine", "standin"}}), TakeVerdict::next_take);
  EXPECT_EQ(ctx->record["active_clip_candidate"]["status"], "rejected");
  EXPECT_EQ(ctx->record["active_clip_candidate"]["review"]["error"], "engine crashed");
  EXPECT_EQ(ctx->record["active_clip_candidate"]["review"]["engine"], "standin");
  EXPECT_EQ(takes.previous_failure, "engine crashed");
  EXPECT_FALSE(fs::exists(python.string() + ".argv.jsonl")) << "a gate ran";

  // A file outside the media folders is no artifact of this run.
  EXPECT_EQ(review(first, json{{"path", "/etc/hostname"}}, 1), TakeVerdict::next_take);
  EXPECT_EQ(takes.previous_failure, "Generation returned no exact local artifact path");

  // A concat list dressed as a clip would make every gate's ffmpeg open other files: refused first.
  std::ofstream(takes_folder / "list.mp4") << "ffconcat version 1.0\nfile '/etc/hostname'\n";
  EXPECT_EQ(review(first, json{{"path", (takes_folder / "list.mp4").string()}}, 1), TakeVerdict::next_take);
  EXPECT_TRUE(takes.previous_failure.starts_with("Generation returned a file that is not a plain video: "))
      << takes.previous_failure;
  EXPECT_FALSE(fs::exists(python.string() + ".argv.jsonl")) << "a gate ran";
  takes.attempts.erase(takes.attempts.size() - 1);

  // A real take reaches the semantic review, which cannot run without a vision lane.
  EXPECT_EQ(review(first, json{{"path", (takes_folder / "moving.mp4").string()}}, 2), TakeVerdict::next_take);
  EXPECT_EQ(takes.previous_failure,
            "The independent lyric-relevance gate needs Sivo' local vision model, but the vision lane is unavailable.");
  const json& candidate = ctx->record["active_clip_candidate"];
  EXPECT_EQ(candidate["shot_id"], "shot_001");
  EXPECT_EQ(candidate["attempt"], 3);
  EXPECT_EQ(candidate["path"], fs::canonical(takes_folder / "moving.mp4").string());
  EXPECT_EQ(candidate["status"], "rejected");
  EXPECT_EQ(candidate["approved"], false);
  EXPECT_EQ(candidate["review"]["motion_quality"]["ok"], true);
  EXPECT_EQ(candidate["review"]["lyric_relevance"]["ok"], false);
  EXPECT_EQ(ctx->record["phase"], "Checking motion, visual direction and continuity before extending the live master");
  EXPECT_TRUE(takes.candidates.empty());
  ASSERT_EQ(takes.attempts.size(), 3u);
  EXPECT_EQ(takes.attempts[2]["seed"], 102);

  // Every step was saved, under the creating account only.
  EXPECT_EQ(stored()["current_clip_attempts"].size(), 3u);
  EXPECT_FALSE(load_music_video_project(*state->database, 1, ctx->job_id));

  // A people-free shot whose occupancy gate finds someone ends early: the candidate is dropped.
  std::ofstream(python.string() + ".presence.mode") << "reject";
  EXPECT_EQ(review(shot_of(0, "hard_cut", false), json{{"path", (takes_folder / "moving.mp4").string()}}, 3),
            TakeVerdict::next_take);
  EXPECT_TRUE(ctx->record["active_clip_candidate"].is_null());
  EXPECT_EQ(takes.attempts.back()["human_presence_quality"]["ok"], false);
  EXPECT_TRUE(stored()["active_clip_candidate"].is_null());
}

TEST_F(TakeReview, AContinuationShotMustOpenOnThePreviousFinalFrame) {
  // The take opens on red, the previous shot ended on the test pattern: rejected early by the
  // boundary gate.
  EXPECT_EQ(review(shot_of(1, "continuous", true), json{{"path", (takes_folder / "red.mp4").string()}}),
            TakeVerdict::next_take);
  const json& attempt = takes.attempts.back();
  EXPECT_EQ(attempt["continuity_boundary"]["ok"], false);
  EXPECT_TRUE(attempt["error"].get<std::string>().starts_with("Generated continuation visibly jumps at its boundary"))
      << attempt["error"];
  EXPECT_TRUE(ctx->record["active_clip_candidate"].is_null());
  EXPECT_FALSE(fs::exists(python.string() + ".argv.jsonl")) << "a clip gate ran after the boundary refused";

  // A hard cut, and the first shot, skip the boundary gate.
  for (const TakeShot& shot : {shot_of(1, "hard_cut", true), shot_of(0, "continuous", true)}) {
    review(shot, json{{"path", (takes_folder / "red.mp4").string()}});
    EXPECT_FALSE(takes.attempts.back().contains("continuity_boundary")) << takes.attempts.back();
  }
}

TEST_F(TakeReview, AnAcceptedShotJoinsTheRecordAndGrowsTheLiveMaster) {
  const TakeShot shot = shot_of(0, "hard_cut", true);
  takes.candidate_target = 1;
  takes.attempts = json::array({{{"attempt", 1}}});
  const TakeCandidate chosen{1,
                             json{{"path", (takes_folder / "moving.mp4").string()}, {"engine", "standin"}},
                             takes_folder / "moving.mp4",
                             json{{"ok", true}},
                             json{{"ok", true}, {"required", false}},
                             json{{"ok", true}},
                             0.8};
  json edit_list = json::array();
  EXPECT_EQ(sivo::testing::run_awaitable(accept_shot(*ctx, takes, shot, chosen, edit_list, archive)),
            PhaseResult::Continue);
  EXPECT_EQ(ctx->accepted_this_run, 1u);
  ASSERT_EQ(edit_list.size(), 1u);
  EXPECT_EQ(edit_list[0]["path"], (project / "clips" / "shot_001.mp4").string());
  const json saved = stored();
  ASSERT_EQ(saved["accepted_clips"].size(), 1u);
  EXPECT_EQ(saved["accepted_clips"][0]["project_path"], (project / "clips" / "shot_001.mp4").string());
  EXPECT_EQ(saved["accepted_clips"][0]["attempts"].size(), 1u);
  EXPECT_EQ(saved["live_preview"]["path"], (project / "preview" / "live-master.mp4").string());
  EXPECT_TRUE(fs::exists(project / "preview" / "live-master.mp4"));
  EXPECT_TRUE(takes.attempts.empty());

  // A clip that cannot be archived ends the run naming the shot.
  fail_archive = true;
  EXPECT_EQ(sivo::testing::run_awaitable(accept_shot(*ctx, takes, shot_of(1, "hard_cut", true), chosen, edit_list,
                                                     archive)),
            PhaseResult::Ended);
  const json failed = stored();
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_TRUE(failed["phase"].get<std::string>().ends_with(": disk full"));
  EXPECT_EQ(failed["failed_shot"]["shot_id"], "shot_002");
  EXPECT_EQ(failed["failed_shot"]["reason"], "Accepted clip could not be archived into its reusable project folder");
  EXPECT_EQ(edit_list.size(), 1u);
}

// The same node with eyes: a lane supervisor whose vision lane is the engine stand-in (its
// scripted answer is the semantic review's), reading the node's render counter as the node does.
// The vision lane starts only while no render is counted, so the run's lease, held for hours,
// must not count: only its generation windows do.
class TakeReviewWithEyes : public TakeReview {
 protected:
  void SetUp() override {
    TakeReview::SetUp();
    const fs::path engine = dir.path() / "engine" / "llama-server";
    fs::create_directories(engine.parent_path());
    fs::copy_file(media_scripts_dir().parent_path() / "src/lanes/testing/fixtures/standin_engine.py", engine);
    ::chmod(engine.c_str(), 0700);
    const json review{{"visual_match", 0.9},         {"lyric_match", 0.8},
                      {"composition_quality", 0.8},  {"anatomy_quality", 0.9},
                      {"temporal_stability", 0.8},   {"required_elements_present", true},
                      {"unexpected_person_present", false}, {"passed", true},
                      {"reason", "A moving test pattern."}};
    std::ofstream(engine.parent_path() / "answers.json")
        << json::array({json::array({"independent quality controller", review.dump()})}).dump();
    const char* path = std::getenv("PATH");
    lane_env.set("PATH", path ? path : "/usr/bin:/bin");
    lane_env.set("HOME", dir.path().string());
    lane_env.set("SIVO_LLAMA_SERVER_BIN", engine.string());
    lane_env.set("SIVO_VISION_LLAMA_PORT", std::to_string(lanes::test_ports::quiet_free_port()));
    lanes::FolderContext folders;
    folders.data_dir = dir.path();
    const fs::path models = lanes::app_models_dir(folders);
    fs::create_directories(models);
    std::ofstream(models / "tiny-vl.gguf") << "GGUF";
    std::ofstream(models / "mmproj-tiny-vl.gguf") << "GGUF";
    lanes::LaneConfig config;
    config.data_dir = dir.path();
    config.env = &lane_env;
    config.folders = folders;
    config.detect_gpus = [] { return std::vector<lanes::GpuInfo>{}; };
    config.main_port = lanes::test_ports::quiet_free_port();
    config.runtime = state->lanes;
    supervisor = std::make_shared<lanes::LaneSupervisor>(std::move(config));
    lanes::WatchdogReadings readings;
    std::weak_ptr<server::AppState> weak = state;
    readings.media_renders_in_progress = [weak]() -> uint64_t {
      auto s = weak.lock();
      return s ? static_cast<uint64_t>(std::max<int64_t>(media_state(*s).renders->load(), 0)) : 0;
    };
    supervisor->set_watchdog_readings(readings);
    state->lanes->supervisor.set(supervisor);
    state->env_overrides->set("SIVO_MEDIA_RENDER_LOCK", (dir.path() / "render.lock").string());
  }
  void TearDown() override { supervisor->shutdown(); }

  MapEnv lane_env;
  std::shared_ptr<lanes::LaneSupervisor> supervisor;
};

TEST_F(TakeReviewWithEyes, TheRunsOwnLeaseLeavesTheVisionLaneFreeForTheReview) {
  ctx->settings.enhance_clips = false;
  const TakeShot shot = shot_of(0, "hard_cut", true);
  const json result{{"path", (takes_folder / "moving.mp4").string()}, {"engine", "standin"}};

  // While a render is counted, the vision lane is not started and the take cannot pass.
  {
    RenderLease rendering(-1, media_state(*state).renders);
    EXPECT_EQ(review(shot, result), TakeVerdict::next_take);
    EXPECT_EQ(takes.previous_failure,
              "The independent lyric-relevance gate needs Sivo' local vision model, but the vision lane is "
              "unavailable.");
  }

  // The run's own lease holds the lock without counting: the lane starts and the take passes.
  const LayeredEnv env = media_env(*state);
  auto lease = sivo::testing::run_awaitable(acquire_held_media_render_lock(env));
  ASSERT_TRUE(lease && *lease) << (lease ? "cancelled" : lease.error().message);
  ctx->lease = std::move(**lease);
  ASSERT_TRUE(ctx->lease.held());
  EXPECT_EQ(media_state(*state).renders->load(), 0);
  EXPECT_EQ(review(shot, result, 1), TakeVerdict::choose_accepted) << takes.previous_failure;
  ASSERT_EQ(takes.candidates.size(), 1u);
  const TakeCandidate& passed = takes.candidates[0];
  EXPECT_EQ(passed.attempt, 2u);
  EXPECT_EQ(passed.semantic["reason"], "A moving test pattern.");
  EXPECT_NEAR(passed.score, 0.25 * 0.9 + 0.15 * 0.8 + 0.2 * 0.8 + 0.22 * 0.9 + 0.18 * 0.8, 1e-9);
  EXPECT_EQ(ctx->record["active_clip_candidate"]["status"], "passed_review");
  EXPECT_EQ(stored()["current_clip_attempts"][1]["candidate_score"], passed.score);
  EXPECT_TRUE(fs::exists(project / "takes" / "shot_001_take_02.mp4"));
}

}  // namespace
}  // namespace sivo::media::music
