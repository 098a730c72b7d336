#include "media/music/run/production_run.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/base64.h"
#include "core/log.h"
#include "core/process.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "db/settings_store.h"
#include "db/statement.h"
#include "media/image/media_state.h"
#include "media/image/vram_swap.h"
#include "media/jobs/artifact_check.h"
#include "media/jobs/media_job_store.h"
#include "media/music/project/music_project.h"
#include "media/music/run/run_registry.h"
#include "media/ops/media_files.h"
#include "media/video/moving_preview.h"
#include "media/video/video_job.h"
#include "server/testing/server_fixtures.h"

namespace sivo::media::music {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using sivo::testing::run_awaitable;
using sivo::testing::TempDir;

// A node's state over a real database, its media folders and render lock in a temporary folder,
// and an io_context with two threads for the runs it starts.
struct RunFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<server::AppState> state =
      server::testing::make_state(server::testing::open_db((dir.path() / "sivora.db").string()));
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;

  RunFixture() {
    state->env_overrides->set("XDG_DATA_HOME", (dir.path() / "share").string());
    state->env_overrides->set("SIVO_MEDIA_RENDER_LOCK", (dir.path() / "render.lock").string());
  }
  ~RunFixture() override {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  void serve() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }

  db::Database& db() { return *state->database; }
  MediaFolderRoots roots() { return media_roots(*state); }

  MediaJobRecord make_job(int64_t account) {
    MediaJobRecord job =
        new_media_job_record("video", std::nullopt, "fp", media_state(*state).process_marker);
    set_media_job_state(job, MediaJobStatus::preparing, 0.05, "Preparing");
    EXPECT_TRUE(persist_media_job(db(), account, job));
    return job;
  }
  std::optional<MediaJobRecord> job(int64_t account, const std::string& id) {
    return load_media_job_record(db(), account, id);
  }
  // Waits (a bounded number of short polls) until `done` holds.
  template <class F>
  bool eventually(F done, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }
  bool lock_is_free() {
    auto probe = try_media_render_lock(media_env(*state), nullptr);
    return probe && probe->has_value();
  }
  static json plan_of(std::vector<double> durations, std::optional<double> total = std::nullopt) {
    json shots = json::array();
    for (size_t i = 0; i < durations.size(); ++i)
      shots.push_back({{"shot_id", "shot_" + std::to_string(i + 1)}, {"duration", durations[i]}});
    json plan{{"schema", kMusicProjectPlanSchema}, {"shots", shots}};
    if (total) plan["duration_seconds"] = *total;
    return plan;
  }
};

TEST_F(RunFixture, PlansWithoutShotsFailTheJobAndTheRecordAndFreeTheLock) {
  // The database notes what the project said at the moment its job turned failed: whoever reads
  // the failed job must find the project's failure already written.
  {
    auto writer = db().lock_database_connection();
    ASSERT_EQ(sqlite3_exec(writer.get(),
                           "CREATE TABLE project_when_job_failed (job_key TEXT, project_status TEXT);"
                           "CREATE TRIGGER note_project AFTER UPDATE ON settings "
                           "WHEN NEW.key LIKE 'media_job_v1::%' AND json_extract(NEW.value, '$.status') = 'failed' "
                           "AND json_extract(OLD.value, '$.status') <> 'failed' BEGIN "
                           "INSERT INTO project_when_job_failed SELECT NEW.key, (SELECT json_extract(value, "
                           "'$.status') FROM settings WHERE key = 'music_video_project_v1::' || "
                           "substr(NEW.key, length('media_job_v1::') + 1)); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  const auto project_when_job_failed = [&](const std::string& job_id) -> std::string {
    auto reader = db().lock_database_connection();
    auto stmt = db::Statement::prepare(reader.get(),
                                       "SELECT coalesce(project_status, '<no project>') FROM "
                                       "project_when_job_failed WHERE job_key = ?1");
    if (!stmt) return "<unreadable>";
    const std::string key = "media_job_v1::" + job_id;
    stmt->bind_in_order(std::string_view(key));
    auto row = stmt->step();
    return row && *row ? stmt->column_text(0) : "<job never failed>";
  };
  serve();
  // The failure is told by the job and the record; the run writes no line of its own for it.
  log::Capture capture;
  for (const json& plan : {json::object(), json{{"shots", json::array()}}, json{{"shots", "none"}}}) {
    const MediaJobRecord made = make_job(1);
    ASSERT_TRUE(start_music_video_run(*state, io.get_executor(),
                                      RunStart{1, made.job_id, json{{"prompt", "p"}}, plan}));
    ASSERT_TRUE(eventually([&] { return !music_run_is_live(*state, made.job_id); })) << plan.dump();
    const auto failed = job(1, made.job_id);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, MediaJobStatus::failed) << plan.dump();
    EXPECT_EQ(failed->error, "The music-video plan has no shots to render");
    const auto record = load_music_video_project(db(), 1, made.job_id);
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["status"], "failed");
    EXPECT_EQ((*record)["phase"], "The music-video plan has no shots to render");
    EXPECT_EQ((*record)["production_request"], (json{{"prompt", "p"}}));
    EXPECT_EQ(project_when_job_failed(made.job_id), "failed") << plan.dump();
    EXPECT_TRUE(lock_is_free());
  }
  EXPECT_FALSE(capture.contains(log::Stream::err, "[MusicVideo] production of"));
}

TEST_F(RunFixture, SetUpOfFreshAndResumedRecords) {
  const MediaJobRecord made = make_job(3);
  const json stored_plan = plan_of({2, 2});
  save_music_video_project(
      db(), roots(), 3, made.job_id,
      json{{"plan", stored_plan},
           {"production_request", {{"rolling_batch_size", 4}, {"audio_path", "/song.wav"}}},
           {"review_log", json::array({"kept"})}});
  struct Case {
    json request;
    bool resumed;
  };
  const Case cases[] = {
      {json{{"resume_existing", true}, {"rolling_batch_size", 1}, {"revision_shot_indices", {2, "x", -1, 4}}},
       true},
      {json{{"resume_existing", "true"}, {"revision_shot_indices", {1}}}, false},
      {json{{"resume_existing", 1}}, false},
  };
  for (const Case& c : cases) {
    RunContext ctx(*state, RunStart{3, made.job_id, c.request, plan_of({1})}, nullptr);
    ASSERT_EQ(run_awaitable(set_up_run_record(ctx)), PhaseResult::Continue) << c.request.dump();
    EXPECT_EQ(ctx.resume, c.resumed);
    EXPECT_EQ(ctx.record["status"], "generating");
    EXPECT_EQ(ctx.record["production_mode"], "continuous_direct_video");
    EXPECT_EQ(ctx.record["storage"], media_project_storage_manifest(roots(), made.job_id));
    EXPECT_TRUE(ctx.record["failed_shot"].is_null());
    EXPECT_TRUE(ctx.record["final"].is_null());
    EXPECT_EQ(ctx.record["accepted_clips"], json::array());
    if (c.resumed) {
      // A key the request has wins; the others come from the stored request; the stored plan stays.
      EXPECT_EQ(ctx.request["rolling_batch_size"], 1);
      EXPECT_EQ(ctx.request["audio_path"], "/song.wav");
      EXPECT_EQ(ctx.revision_set, (std::set<uint32_t>{2, 4}));
      // The request the run reads is stored for a later restart, its run controls left out.
      EXPECT_EQ(ctx.record["production_request"],
                (json{{"rolling_batch_size", 1}, {"audio_path", "/song.wav"}}));
      EXPECT_EQ(ctx.record["plan"], stored_plan);
      EXPECT_EQ(ctx.record["review_log"], json::array({"kept"}));
      EXPECT_EQ(ctx.record["phase"], "Applying Sivo director revisions in place");
    } else {
      EXPECT_EQ(ctx.record["plan"], plan_of({1}));
      EXPECT_EQ(ctx.record["schema"], kMusicProjectRunSchema);
      EXPECT_EQ(ctx.record["job_id"], made.job_id);
      EXPECT_EQ(ctx.record["director_frames"], json::array());
      EXPECT_FALSE(ctx.record.contains("review_log"));
      EXPECT_FALSE(ctx.record["production_request"].contains("resume_existing"));
      EXPECT_FALSE(ctx.request.contains("audio_path"));
      EXPECT_EQ(ctx.record["phase"], "Preparing autonomous shot production");
    }
  }
}

TEST_F(RunFixture, UnreadableStoredRecordFailsTheResumedJobAndKeepsTheRow) {
  serve();
  const MediaJobRecord made = make_job(1);
  const std::string key = std::string(kMusicProjectKeyPrefix) + made.job_id;
  ASSERT_TRUE(db::upsert_setting(db(), nullptr, 1, key, "{\"plan\":"));
  ASSERT_TRUE(start_music_video_run(*state, io.get_executor(),
                                    RunStart{1, made.job_id, json{{"resume_existing", true}}, plan_of({1})}));
  ASSERT_TRUE(eventually([&] { return !music_run_is_live(*state, made.job_id); }));
  EXPECT_EQ(job(1, made.job_id)->status, MediaJobStatus::failed);
  EXPECT_NE(job(1, made.job_id)->error->find("could not be read"), std::string::npos);
  EXPECT_EQ(db::read_setting_row(db(), 1, key), "{\"plan\":");
  EXPECT_TRUE(lock_is_free());
}

TEST_F(RunFixture, ARunWaitsForTheLockAnotherHolderHasAndAStopEndsTheWait) {
  serve();
  auto holder = try_media_render_lock(media_env(*state), nullptr);
  ASSERT_TRUE(holder && holder->has_value());
  const MediaJobRecord first = make_job(1);
  ASSERT_TRUE(start_music_video_run(*state, io.get_executor(),
                                    RunStart{1, first.job_id, json::object(), json::object()}));
  EXPECT_FALSE(start_music_video_run(*state, io.get_executor(),
                                     RunStart{0, "media_ownerless", json::object(), json::object()}))
      << "a run that names no account";
  EXPECT_FALSE(start_music_video_run(*state, io.get_executor(),
                                     RunStart{1, first.job_id, json::object(), json::object()}))
      << "a second chain of a live job";
  // Several polls of the lock pass: the run has written nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(job(1, first.job_id)->status, MediaJobStatus::preparing);
  EXPECT_FALSE(load_music_video_project(db(), 1, first.job_id));
  holder->reset();  // the other holder ends: the run goes on (and fails on its empty plan)
  ASSERT_TRUE(eventually([&] { return !music_run_is_live(*state, first.job_id); }));
  EXPECT_EQ(job(1, first.job_id)->status, MediaJobStatus::failed);

  // A stop while a run waits ends the wait and the run's child; the job stays open.
  holder = try_media_render_lock(media_env(*state), nullptr);
  ASSERT_TRUE(holder && holder->has_value());
  const MediaJobRecord second = make_job(1);
  ASSERT_TRUE(start_music_video_run(*state, io.get_executor(),
                                    RunStart{1, second.job_id, json::object(), json::object()}));
  auto chain = music_run_registry(*state).enter(second.job_id, 1, false);
  ASSERT_TRUE(chain);
  Result<ProcessOutcome> child;
  std::thread runner([&] {
    ProcessSpec spec;
    spec.program = "sleep";
    spec.args = {"30"};
    spec.cancel = chain;
    child = run_process(spec);
    music_run_registry(*state).leave(second.job_id);
  });
  EXPECT_EQ(cancel_music_runs_for_stop(*state, std::chrono::seconds(20)), 0u);
  runner.join();
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->cancelled);
  EXPECT_EQ(job(1, second.job_id)->status, MediaJobStatus::preparing);
  EXPECT_FALSE(start_music_video_run(*state, io.get_executor(),
                                     RunStart{1, second.job_id, json::object(), json::object()}));
}

TEST_F(RunFixture, LockFileThatCannotBeOpenedFailsOnlyTheJob) {
  serve();
  state->env_overrides->set("SIVO_MEDIA_RENDER_LOCK", (dir.path() / "missing" / "render.lock").string());
  const MediaJobRecord made = make_job(1);
  const json stored{{"status", "queued"}};
  save_music_video_project(db(), roots(), 1, made.job_id, stored);
  log::Capture capture;
  ASSERT_TRUE(start_music_video_run(*state, io.get_executor(),
                                    RunStart{1, made.job_id, json::object(), plan_of({1})}));
  ASSERT_TRUE(eventually([&] { return !music_run_is_live(*state, made.job_id); }));
  const auto failed = job(1, made.job_id);
  EXPECT_EQ(failed->status, MediaJobStatus::failed);
  EXPECT_EQ(*failed->error, "Could not open native media render lock '" +
                                (dir.path() / "missing" / "render.lock").string() + "': " + std::strerror(ENOENT));
  EXPECT_EQ(load_music_video_project(db(), 1, made.job_id), stored);
  EXPECT_FALSE(capture.contains(log::Stream::err, "[MusicVideo] production of"));
}

TEST_F(RunFixture, ABatchHandsOverToASuccessorUnderTheSameAccountWithoutAGap) {
  serve();
  const MediaJobRecord made = make_job(2);
  auto chain = music_run_registry(*state).enter(made.job_id, 2, true);
  RunContext ctx(*state, RunStart{2, made.job_id, json::object(), plan_of({2.5, 3.0, 4.0}, 30)}, chain);
  ctx.record = json{{"plan", plan_of({2.5, 3.0, 4.0}, 30)},
                    {"accepted_clips", json::array({{{"shot_index", 0}},
                                                    {{"shot_index", 1}},
                                                    {{"shot_index", 1}},
                                                    {{"shot_index", 9}},
                                                    {{"path", "x"}}})},
                    {"sources", {{"song", "/song.wav"}, {"identity_references", {"/a.png", 4}}}}};
  ctx.accepted_this_run = 1;
  ctx.settings.rolling_batch_size = 2;
  EXPECT_EQ(continuation_request(ctx), (json{{"audio_path", "/song.wav"},
                                             {"identity_reference_paths", {"/a.png"}},
                                             {"resume_existing", true},
                                             {"revision_shot_indices", json::array()},
                                             {"enhance_clips", true},
                                             {"max_retries_per_shot", 3},
                                             {"rolling_batch_size", 2},
                                             {"generate_storyboard", false},
                                             {"restore_operator_after_media", true}}));
  // Another holder has the lock, so the successor waits while this test looks at the hand-over.
  auto holder = try_media_render_lock(media_env(*state), nullptr);
  ASSERT_TRUE(holder && holder->has_value());
  const PhaseResult ended = asio::co_spawn(io, continue_or_hand_off(ctx), asio::use_future).get();
  EXPECT_EQ(ended, PhaseResult::Ended);
  EXPECT_FALSE(ctx.lease.held());
  // Two distinct plan shots are covered (a repeated clip and one outside the plan do not count).
  const std::string phase = "Continuous master — 5.5s of 30.0s verified";
  EXPECT_EQ(load_music_video_project(db(), 2, made.job_id)->value("phase", ""), phase);
  const auto progressed = job(2, made.job_id);
  EXPECT_EQ(progressed->status, MediaJobStatus::generating);
  EXPECT_NEAR(progressed->progress, 0.08 + 0.78 * 2 / 3, 1e-6);
  EXPECT_EQ(progressed->phase, phase);
  // A restart in the gap resumes with the hand-over's request, not the first run's.
  EXPECT_EQ(load_music_video_project(db(), 2, made.job_id)->at("production_request"),
            (json{{"audio_path", "/song.wav"},
                  {"identity_reference_paths", {"/a.png"}},
                  {"enhance_clips", true},
                  {"max_retries_per_shot", 3},
                  {"rolling_batch_size", 2},
                  {"generate_storyboard", false}}));
  music_run_registry(*state).leave(made.job_id);  // this run ends; its successor is registered
  EXPECT_TRUE(music_run_is_live(*state, made.job_id));
  EXPECT_EQ(music_run_registry(*state).account_of(made.job_id), 2);
  // The successor resumes the stored record with the hand-over's request under the same account:
  // its performer photograph (a path outside the media folders) stops it at the preflight, and the
  // job fails instead of being handed over again.
  holder->reset();
  ASSERT_TRUE(eventually([&] { return !music_run_is_live(*state, made.job_id); }));
  const auto failed = job(2, made.job_id);
  EXPECT_EQ(failed->status, MediaJobStatus::failed);
  EXPECT_TRUE(failed->error && failed->error->starts_with("Identity reference must be an existing image"))
      << failed->error.value_or("");
  const auto record = load_music_video_project(db(), 2, made.job_id);
  EXPECT_EQ((*record)["status"], "failed");
  EXPECT_FALSE(job(1, made.job_id));
  EXPECT_FALSE(load_music_video_project(db(), 1, made.job_id));
  EXPECT_TRUE(lock_is_free());

  // Without a plan total the phase reads the verified sum twice; every shot covered goes on.
  RunContext whole(*state, RunStart{2, made.job_id, json::object(), json::object()}, nullptr);
  whole.record =
      json{{"plan", plan_of({1.0, 1.5})}, {"accepted_clips", {{{"shot_index", 1}}, {{"shot_index", 0}}}}};
  EXPECT_EQ(run_awaitable(continue_or_hand_off(whole)), PhaseResult::Continue);
  EXPECT_EQ(whole.record["phase"], "Editing accepted shots to the original song");
}

// A small real video with sound, made by ffmpeg.
fs::path make_master(const fs::path& path) {
  fs::create_directories(path.parent_path());
  ProcessSpec spec;
  spec.program = "ffmpeg";
  spec.args = {"-v",
               "error",
               "-y",
               "-f",
               "lavfi",
               "-i",
               "testsrc2=size=320x180:rate=24:duration=1",
               "-f",
               "lavfi",
               "-i",
               "sine=frequency=220:sample_rate=48000:duration=1",
               "-shortest",
               "-c:v",
               "libx264",
               "-pix_fmt",
               "yuv420p",
               "-c:a",
               "aac",
               path.string()};
  spec.time_limit = std::chrono::seconds(60);
  auto made = run_process(spec);
  EXPECT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error().message);
  return path;
}

TEST_F(RunFixture, PublicationBindsTheDeliveredMasterOrFailsNamingWhy) {
  const MediaJobRecord made = make_job(2);
  const fs::path delivery = *music_video_project_dir(roots(), made.job_id) / "delivery";
  const fs::path master = make_master(delivery / "master.mp4");
  RunContext ctx(*state, RunStart{2, made.job_id, json::object(), json::object()}, nullptr);
  ctx.record = json{{"final_candidate", {{"proof", {{"frames", 8}}}}}};
  DeliveredMaster d;
  d.master_path = master;
  d.master_url = "/media/music-projects/" + made.job_id + "/delivery/master.mp4";
  d.source_render_path = dir.path() / "render.mp4";
  d.duration = 1.0;
  d.width = 320;
  d.height = 180;
  d.frame_rate = 24;
  d.has_audio = true;
  d.whole_video_review = json{{"ship", true}};
  ctx.delivered = d;
  EXPECT_EQ(run_awaitable(publish_verified_master(ctx)), PhaseResult::Ended);

  auto done = job(2, made.job_id);
  ASSERT_EQ(done->status, MediaJobStatus::completed) << done->error.value_or("");
  EXPECT_EQ(done->engine, "sivo_music_video_autopilot");
  EXPECT_EQ(done->artifact->url, d.master_url);
  EXPECT_EQ(done->artifact->filename, "master.mp4");
  EXPECT_EQ(done->artifact->sha256, *hash_media_artifact_file(master));
  EXPECT_EQ(done->probe->status, ProbeStatus::decoded);
  EXPECT_EQ(done->probe->detail, "read by the media probe before publication");
  const json record = *load_music_video_project(db(), 2, made.job_id);
  EXPECT_EQ(record["status"], "completed");
  EXPECT_EQ(record["phase"], "Final master verified and published");
  EXPECT_EQ(record["final"]["path"], master.string());
  EXPECT_EQ(record["final"]["project_master_path"], master.string());
  EXPECT_EQ(record["final"]["proof"], (json{{"frames", 8}}));
  EXPECT_EQ(record["final"]["source_render"]["role"], "renderer_source_before_project_publication");
  EXPECT_TRUE(record["final"]["source_render"]["url"].is_null());
  const json& devices = record["final"]["device_delivery"];
  EXPECT_EQ(devices["master"]["role"], "verified_master");
  ASSERT_TRUE(devices.contains("phone_preview") && devices.contains("shared_export"));
  EXPECT_TRUE(devices["phone_preview"].is_null());
  EXPECT_TRUE(devices["shared_export"].is_null());
  EXPECT_EQ(record["final_candidate"]["published"], true);
  // The published file is found again where it is served from; changing it fails the job.
  EXPECT_FALSE(verify_published_media_job(*done, db(), 2, roots()));
  std::ofstream(master, std::ios::app) << "x";
  EXPECT_TRUE(verify_published_media_job(*done, db(), 2, roots()));

  // A master that is not there: the job fails, naming why, and nothing is published.
  const MediaJobRecord other = make_job(2);
  RunContext missing(*state, RunStart{2, other.job_id, json::object(), json::object()}, nullptr);
  d.master_path =
      dir.path() / "share" / "sivora" / "projects" / "music-videos" / other.job_id / "delivery" / "gone.mp4";
  missing.delivered = d;
  EXPECT_EQ(run_awaitable(publish_verified_master(missing)), PhaseResult::Ended);
  EXPECT_EQ(job(2, other.job_id)->status, MediaJobStatus::failed);
  const json failed = *load_music_video_project(db(), 2, other.job_id);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_TRUE(failed["phase"].get<std::string>().starts_with(
      "Verified project master could not be correlated to its media job: "));
  EXPECT_TRUE(failed["final"].is_null());
  // Nothing delivered at all: no false success either.
  RunContext none(*state, RunStart{2, other.job_id, json::object(), json::object()}, nullptr);
  EXPECT_EQ(run_awaitable(publish_verified_master(none)), PhaseResult::Ended);
  EXPECT_EQ(load_music_video_project(db(), 2, other.job_id)->value("status", ""), "failed");
}

TEST_F(RunFixture, GenerationUnderTheRunsLeaseNeverWaitsAndCountsOnlyItsWindow) {
  auto leased = run_awaitable(acquire_held_media_render_lock(media_env(*state)));
  ASSERT_TRUE(leased && leased->has_value());
  RenderLease& lease = **leased;
  auto& renders = *media_state(*state).renders;
  EXPECT_EQ(renders.load(), 0) << "the run's own lease is not an active render";
  SwapRequest swap;
  swap.media_kind = "video";
  swap.held = &lease;
  int64_t during = -1;
  SwapOutcome outcome =
      run_awaitable(run_with_vram_swap(*state, swap, [&]() -> asio::awaitable<Result<json>> {
        during = renders.load();
        co_return json{{"path", "x.mp4"}};
      }));
  ASSERT_TRUE(outcome.outcome) << outcome.outcome.error().message;
  EXPECT_EQ(during, 1);
  EXPECT_EQ(renders.load(), 0);
  EXPECT_TRUE(lease.held());
  EXPECT_FALSE(lock_is_free()) << "still the run's";

  RenderLease empty;
  swap.held = &empty;
  SwapOutcome refused =
      run_awaitable(run_with_vram_swap(*state, swap, [&]() -> asio::awaitable<Result<json>> {
        ADD_FAILURE() << "rendered without the lock";
        co_return json::object();
      }));
  ASSERT_FALSE(refused.outcome);
  EXPECT_EQ(refused.outcome.error().message, "the render lock this render was handed is not held");

  // The generation entry refuses what it cannot render, under the same lease, without a job.
  for (const auto& [request, error] : std::vector<std::pair<json, std::string>>{
           {json::object(), "prompt is required"},
           {json{{"prompt", "  "}}, "prompt is required"},
           {json{{"prompt", "a shot"}, {"engine", "nope"}}, "Unknown video engine 'nope'"}}) {
    json answer = run_awaitable(generate_video_with_vram_swap(*state, 2, request, lease, nullptr));
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with(error)) << answer.dump();
  }
  // A real take (keyframe motion over a still, ffmpeg only) renders under the run's lease while
  // the lock stays the run's: nothing waits for it a second time.
  const fs::path outputs = *ensure_media_output_dir(roots());
  ProcessSpec still;
  still.program = "ffmpeg";
  still.args = {"-v",
                "error",
                "-y",
                "-f",
                "lavfi",
                "-i",
                "testsrc2=size=320x180",
                "-frames:v",
                "1",
                (outputs / "first.png").string()};
  ASSERT_TRUE(run_process(still).value().exit_code == 0);
  const json take =
      run_awaitable(generate_video_with_vram_swap(*state, 2,
                                                  json{{"prompt", "slow drift"},
                                                       {"video_engine", "sd_keyframe_motion"},
                                                       {"first_frame_path", "/media/outputs/first.png"},
                                                       {"width", 320},
                                                       {"height", 180},
                                                       {"seconds", 1},
                                                       {"fps", 8}},
                                                  lease, nullptr));
  ASSERT_FALSE(take.contains("error")) << take.dump();
  const auto clip = media_result_file_path(take, roots());
  ASSERT_TRUE(clip && fs::is_regular_file(*clip)) << take.dump();
  EXPECT_FALSE(take.contains("job_id")) << "a take is no job of its own";
  EXPECT_TRUE(lease.held());
  EXPECT_FALSE(lock_is_free());
  EXPECT_EQ(renders.load(), 0);
  lease.release();
  EXPECT_TRUE(lock_is_free());
}

TEST_F(RunFixture, ARunsSaveKeepsANewerMovingPreviewTheGeneratorWroteMeanwhile) {
  const MediaJobRecord made = make_job(2);
  RunContext ctx(*state, RunStart{2, made.job_id, json::object(), json::object()}, nullptr);
  ctx.record = json{{"status", "generating"}, {"generation_preview", {{"step", 1}}}};
  run_awaitable(ctx.save());
  // The take's poll loop records step 4 into the stored project while the run works.
  MovingPreviewTarget target{db(), roots(), media_state(*state).music_project_writes, 2};
  const json poll{{"preview", {{"step", 4}, {"b64_json", base64_encode(std::string(100, 'w'))}}}};
  ASSERT_FALSE(
      publish_native_moving_preview(target, json{{"progress_project_job_id", made.job_id}}, poll, "vid-1"));
  ctx.record["phase"] = "Extending and checking the continuous moving master";
  run_awaitable(ctx.save());
  const json stored = *load_music_video_project(db(), 2, made.job_id);
  EXPECT_EQ(stored["generation_preview"]["step"], 4);
  EXPECT_EQ(stored["phase"], "Extending and checking the continuous moving master");
  // An older stored preview does not replace the run's newer one.
  ctx.record["generation_preview"] = json{{"step", 9}};
  run_awaitable(ctx.save());
  EXPECT_EQ((*load_music_video_project(db(), 2, made.job_id))["generation_preview"]["step"], 9);
}

TEST(MusicRunRegistry, SuccessorKeepsTheChainLiveAcrossTheGap) {
  MusicRunRegistry registry;
  auto first = registry.enter("media_a", 2, true);
  ASSERT_TRUE(first);
  EXPECT_FALSE(registry.enter("media_a", 2, true)) << "a second chain of one job";
  auto successor = registry.enter("media_a", 2, false);
  EXPECT_EQ(successor, first) << "one cancel token per chain";
  EXPECT_FALSE(registry.leave("media_a"));  // the first run ends after scheduling its successor
  EXPECT_TRUE(registry.is_live("media_a"));
  EXPECT_EQ(registry.account_of("media_a"), 2);
  EXPECT_TRUE(registry.leave("media_a"));  // the chain's last run
  EXPECT_FALSE(registry.is_live("media_a"));
  EXPECT_FALSE(registry.leave("media_a"));
  EXPECT_FALSE(registry.account_of("media_a"));
}

}  // namespace
}  // namespace sivo::media::music
