#include "media/music/finish/finish_phases.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/testing/run_awaitable.h"
#include "core/testing/source_paths.h"
#include "core/testing/temp_dir.h"
#include "media/jobs/media_job_store.h"
#include "media/music/project/music_project.h"
#include "media/music/render/testing/render_fixtures.h"
#include "media/music/run/production_run.h"
#include "media/music/shots/run_preparation.h"
#include "media/ops/media_files.h"
#include "server/auth/crypto_kit.h"
#include "server/testing/server_fixtures.h"

namespace sivo::media::music {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sivo::testing::run_awaitable;
using sivo::testing::TempDir;

// A run at the final edit: two accepted clips of a plan cut to a song, a job, and the media
// scripts' interpreter (the stand-in, which runs the real proof script).
class FinishPhases : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = server::testing::make_state(server::testing::open_db((dir_.path() / "node.db").string()), 18777);
    standin_ = dir_.path() / "bin" / "python";
    fs::create_directories(standin_.parent_path());
    fs::copy_file(SIVO_QC_STANDIN, standin_);
    ::chmod(standin_.c_str(), 0755);
    state_->env_overrides->set("SIVO_MEDIA_QC_PYTHON", standin_.string());
    roots_ = testing::make_media_roots(dir_.path());
    job_ = new_media_job_record("video", std::string("mv-test"), "fp", "marker");
    // A project folder is named by letters, digits and underscores.
    job_.job_id = "media_" + server::auth::uuid_v4_simple();
    ASSERT_TRUE(persist_media_job(*state_->database, 2, job_));
    auto project = ensure_music_video_project_dirs(roots_, job_.job_id);
    ASSERT_TRUE(project) << project.error().message;
    project_ = *project;
    ASSERT_TRUE(testing::make_clip(project_ / "clips" / "shot_001.mp4", 1.5, "testsrc2"));
    ASSERT_TRUE(testing::make_clip(project_ / "clips" / "shot_002.mp4", 1.5, "testsrc"));
    ASSERT_TRUE(testing::make_song(project_ / "sources" / "song.wav", 3.0));
  }
  std::unique_ptr<RunContext> run(double planned_seconds = 3.0, json more = json::object()) {
    RunStart start;
    start.account_id = 2;
    start.job_id = job_.job_id;
    start.request = {{"target_resolution", "1280x720"}, {"song_title", "Test Tone"}};
    for (auto& [key, value] : more.items()) start.request[key] = value;
    auto ctx = std::make_unique<RunContext>(*state_, start, nullptr);
    ctx->roots = roots_;
    // The shots' planned lengths differ from the clips' own: the edit follows the plan. The clips
    // were accepted by earlier runs (the later shot stored first, as a revision leaves them).
    ctx->record = {
        {"job_id", job_.job_id},
        {"plan",
         {{"duration_seconds", planned_seconds}, {"shots", {{{"duration", 1.75}}, {{"duration", 1.25}}}}}},
        {"sources", {{"song", (project_ / "sources" / "song.wav").string()}}},
        {"accepted_clips", {accepted(1, "shot_002.mp4"), accepted(0, "shot_001.mp4")}}};
    // A resumed run whose every shot is filmed renders nothing: its edit list is the one the
    // provenance check builds from the stored clips.
    EXPECT_EQ(run_awaitable(verify_clip_provenance(*ctx)), PhaseResult::Continue) << ctx->record.dump(2);
    return ctx;
  }
  json accepted(int shot_index, const std::string& file) const {
    return json{{"shot_index", shot_index},
                {"project_path", (project_ / "clips" / file).string()},
                {"source_project_id", job_.job_id},
                {"provenance", "sivo_music_video_project"},
                {"asset_role", "approved_production_clip"},
                {"all_quality_gates_passed", true},
                {"test_asset", false}};
  }
  void mode(const std::string& word) const { std::ofstream(standin_.string() + ".mode") << word; }
  MediaJobRecord job() const { return *load_media_job_record(*state_->database, 2, job_.job_id); }

  TempDir dir_;
  std::shared_ptr<server::AppState> state_;
  fs::path standin_, project_;
  MediaFolderRoots roots_;
  MediaJobRecord job_;
};

TEST_F(FinishPhases, TheFinalEditRendersTheRunsListInShotOrderAtThePlansLengths) {
  auto ctx = run();
  ASSERT_EQ(ctx->edit_list.size(), 2u) << ctx->edit_list.dump(2);
  ASSERT_EQ(run_awaitable(edit_final_master(*ctx)), PhaseResult::Continue) << ctx->record.dump(2);
  const json& clips = ctx->final_render["clips"];
  ASSERT_EQ(clips.size(), 2u) << ctx->final_render.dump(2);
  EXPECT_EQ(fs::path(clips[0]["path"].get<std::string>()).filename(), "shot_001.mp4");
  EXPECT_EQ(fs::path(clips[1]["path"].get<std::string>()).filename(), "shot_002.mp4");
  EXPECT_NEAR(clips[0]["duration"].get<double>(), 1.75, 1e-6);
  EXPECT_NEAR(clips[1]["duration"].get<double>(), 1.25, 1e-6);

  // A stored clip without this project's receipt never reaches the edit: the run stops first.
  ctx->record["accepted_clips"][1].erase("provenance");
  EXPECT_EQ(run_awaitable(verify_clip_provenance(*ctx)), PhaseResult::Ended);
  EXPECT_EQ(job().status, MediaJobStatus::failed);
}

TEST_F(FinishPhases, TheFinalEditIsReviewedDeliveredAndPublished) {
  mode("critic-ship");
  // A shared folder below an allowed root receives the verified master too.
  const fs::path share = dir_.path() / "shares" / "usb";
  fs::create_directories(share);
  state_->env_overrides->set("SIVO_SHARED_MEDIA_ROOTS", (dir_.path() / "shares").string());
  auto ctx = run(3.0, {{"delivery_export_dir", share.string()}});
  ASSERT_EQ(run_awaitable(edit_final_master(*ctx)), PhaseResult::Continue) << ctx->record.dump(2);
  const json candidate = ctx->record["final_candidate"];
  EXPECT_EQ(candidate["path"], (project_ / "review" / "unpublished-candidate.mp4").string());
  EXPECT_NEAR(candidate["duration"].get<double>(), 3.0, 0.35);
  EXPECT_EQ(candidate["has_audio"], true);
  EXPECT_EQ(candidate["width"], 1280);
  EXPECT_EQ(ctx->record["status"], "verifying");
  EXPECT_EQ(job().status, MediaJobStatus::verifying);
  EXPECT_EQ(ctx->final_render["audio_sample_rate"], 48000);

  ASSERT_EQ(run_awaitable(review_whole_work(*ctx)), PhaseResult::Continue) << ctx->record.dump(2);
  EXPECT_EQ(ctx->record["final_candidate"]["proof"]["frame_count"], 8);
  EXPECT_TRUE(fs::is_regular_file(project_ / "review" / "final-proof.png"));
  EXPECT_EQ(ctx->record["final_candidate"]["whole_video_review"]["reviewer"], "sivo_whole_video_critic_v1");
  EXPECT_EQ(ctx->review_shipped, true);

  ASSERT_EQ(run_awaitable(deliver_verified_master(*ctx)), PhaseResult::Continue) << ctx->record.dump(2);
  ASSERT_TRUE(ctx->delivered);
  EXPECT_EQ(ctx->delivered->master_path, project_ / "delivery" / "master.mp4");
  EXPECT_EQ(ctx->delivered->master_url, "/media/music-projects/" + job_.job_id + "/delivery/master.mp4");
  EXPECT_EQ(ctx->delivered->phone_preview["width"], 960);
  EXPECT_EQ(ctx->delivered->phone_preview["height"], 540);
  EXPECT_TRUE(fs::is_regular_file(project_ / "delivery" / "phone-preview.mp4"));
  ASSERT_TRUE(ctx->delivered->shared_export.is_object());
  const fs::path exported = ctx->delivered->shared_export["path"].get<std::string>();
  EXPECT_EQ(exported, share / ("test-tone-verified-" + job_.job_id.substr(0, 16) + ".mp4"));
  EXPECT_EQ(*hash_media_artifact_file(exported),
            *hash_media_artifact_file(project_ / "delivery" / "master.mp4"));
  EXPECT_FALSE(ctx->record.contains("delivery_warning"));

  ASSERT_EQ(run_awaitable(publish_verified_master(*ctx)), PhaseResult::Ended);
  const MediaJobRecord done = job();
  EXPECT_EQ(done.status, MediaJobStatus::completed);
  ASSERT_TRUE(done.artifact);
  EXPECT_EQ(done.artifact->sha256, *hash_media_artifact_file(project_ / "delivery" / "master.mp4"));
  const json stored = *load_music_video_project(*state_->database, 2, job_.job_id);
  EXPECT_EQ(stored["status"], "completed");
  EXPECT_EQ(stored["final"]["device_delivery"]["phone_preview"]["role"], "low_bandwidth_preview");
  EXPECT_EQ(stored["final"]["device_delivery"]["shared_export"]["role"], "verified_shared_master");
  EXPECT_EQ(stored["final_candidate"]["published"], true);
}

TEST_F(FinishPhases, AnExportRefusedIsAWarningAndTheMasterIsStillDelivered) {
  mode("critic-ship");
  const fs::path outside = dir_.path() / "private";
  fs::create_directories(outside);
  fs::create_directories(dir_.path() / "shares");
  const fs::path link = dir_.path() / "shares" / "usb";
  fs::create_directory_symlink(outside, link);
  state_->env_overrides->set("SIVO_SHARED_MEDIA_ROOTS", (dir_.path() / "shares").string());
  auto ctx = run(3.0, {{"shared_delivery_dir", link.string()}});
  ASSERT_EQ(run_awaitable(edit_final_master(*ctx)), PhaseResult::Continue);
  ASSERT_EQ(run_awaitable(review_whole_work(*ctx)), PhaseResult::Continue);
  ASSERT_EQ(run_awaitable(deliver_verified_master(*ctx)), PhaseResult::Continue);
  ASSERT_TRUE(ctx->delivered);
  EXPECT_TRUE(ctx->delivered->shared_export.is_null());
  EXPECT_EQ(ctx->record["delivery_warning"],
            "The verified master remains safely published inside Sivo, but shared-folder export failed: The "
            "requested shared delivery folder '" +
                link.string() + "' is a symbolic link");
  EXPECT_TRUE(fs::is_empty(outside));
  ASSERT_EQ(run_awaitable(publish_verified_master(*ctx)), PhaseResult::Ended);
  EXPECT_EQ(job().status, MediaJobStatus::completed);
}

TEST_F(FinishPhases, ARejectedEditIsLeftForTheRevisionAndNeverDelivered) {
  mode("critic-reject");
  auto ctx = run();
  ASSERT_EQ(run_awaitable(edit_final_master(*ctx)), PhaseResult::Continue);
  ASSERT_EQ(run_awaitable(review_whole_work(*ctx)), PhaseResult::Continue);
  EXPECT_EQ(ctx->review_shipped, false);
  const json stored = *load_music_video_project(*state_->database, 2, job_.job_id);
  EXPECT_EQ(stored["final_candidate"]["whole_video_review"]["ship"], false);
  EXPECT_EQ(stored["final_candidate"]["whole_video_review"]["reasons"][0], "shot 2 repeats shot 1");
  EXPECT_NE(job().status, MediaJobStatus::failed);

  ASSERT_EQ(run_awaitable(deliver_verified_master(*ctx)), PhaseResult::Ended);
  EXPECT_EQ(ctx->record["status"], "review_failed");
  EXPECT_FALSE(fs::exists(project_ / "delivery" / "master.mp4"));
  EXPECT_EQ(job().status, MediaJobStatus::failed);
}

TEST_F(FinishPhases, AReviewThatCannotCompleteHoldsTheMaster) {
  mode("critic-reject-exit0");
  auto ctx = run();
  ASSERT_EQ(run_awaitable(edit_final_master(*ctx)), PhaseResult::Continue);
  ASSERT_EQ(run_awaitable(review_whole_work(*ctx)), PhaseResult::Ended);
  const std::string held =
      "Final master held because Sivo could not complete its whole-video review: Whole-video reviewer exit "
      "status "
      "contradicted its receipt";
  EXPECT_EQ(ctx->record["status"], "review_failed");
  EXPECT_EQ(ctx->record["phase"], held);
  EXPECT_TRUE(ctx->record["final"].is_null());
  EXPECT_EQ(job().error, held);
  EXPECT_FALSE(ctx->review_shipped);
  // The candidate stays in the review folder for diagnosis.
  EXPECT_TRUE(fs::is_regular_file(project_ / "review" / "unpublished-candidate.mp4"));
}

TEST_F(FinishPhases, AMasterOffTheSongsLengthFailsTheSongLock) {
  auto ctx = run(6.0);
  ASSERT_EQ(run_awaitable(edit_final_master(*ctx)), PhaseResult::Ended);
  EXPECT_EQ(ctx->record["status"], "failed");
  const MediaJobRecord failed = job();
  EXPECT_EQ(failed.status, MediaJobStatus::failed);
  ASSERT_TRUE(failed.error);
  EXPECT_TRUE(
      failed.error->starts_with("Final master failed song-lock verification: intended 6.000s, rendered 3."))
      << *failed.error;
  EXPECT_FALSE(fs::exists(project_ / "review" / "unpublished-candidate.mp4"));
}

}  // namespace
}  // namespace sivo::media::music
