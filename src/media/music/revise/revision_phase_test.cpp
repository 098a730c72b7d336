#include "media/music/revise/revision_phase.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/log.h"
#include "core/testing/run_awaitable.h"
#include "media/jobs/media_job_store.h"
#include "media/music/project/music_project.h"
#include "media/music/run/production_run.h"
#include "media/music/run/run_registry.h"
#include "server/testing/server_fixtures.h"

namespace sivo::media::music {
namespace {

using nlohmann::json;

// A run of account 2's job at its review: the job verifying, the record holding a three-shot plan
// and the critic's receipt. The id has no folder, so only the database is written.
class RevisionPhase : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = server::testing::make_state(server::testing::open_db((dir_.path() / "node.db").string()));
    state_->env_overrides->set("XDG_DATA_HOME", (dir_.path() / "share").string());
    MediaJobRecord job = new_media_job_record("video", std::string("song"), "f", "here");
    job.job_id = kJob;
    job.status = MediaJobStatus::verifying;
    ASSERT_TRUE(persist_media_job(*state_->database, 2, job));
  }

  // Runs the phase on a private io_context up to its end; a successor it scheduled stays unstarted.
  PhaseResult run_phase(RunContext& ctx) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, revise_rejected_master(ctx), boost::asio::use_future);
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one_for(std::chrono::milliseconds(50));
    return done.get();
  }

  RunStart start(json request) {
    json shots = json::array();
    for (int i = 0; i < 3; ++i) shots.push_back({{"start", 2.0 * i}, {"end", 2.0 * (i + 1)}});
    return RunStart{.account_id = 2, .job_id = kJob, .request = std::move(request), .plan = {{"shots", shots}}};
  }

  static json receipt(bool ship) {
    return json{{"ship", ship},
                {"reasons", {"the middle freezes"}},
                {"sample_seconds", {1.0, 3.0, 5.0}},
                {"motion_windows", {{{"frozen", false}}, {{"frozen", true}}, {{"frozen", false}}}}};
  }

  static constexpr const char* kJob = "media_phase-test";
  sivo::testing::TempDir dir_;
  std::shared_ptr<server::AppState> state_;
};

TEST_F(RevisionPhase, AReviewThatDoesNotShipHandsTheJobToARevisionRunOfTheSameAccount) {
  RunContext ctx(*state_, start(json{{"audio_path", "/s.wav"}}), nullptr);
  ctx.record = {{"status", "verifying"}, {"plan", ctx.plan}, {"final_candidate", {{"whole_video_review", receipt(false)}}}};
  log::Capture capture;
  EXPECT_EQ(run_phase(ctx), PhaseResult::Ended);
  // The revision is told through the record and the job, not by a line of its own.
  EXPECT_FALSE(capture.contains(log::Stream::err, "autonomously revising"));

  EXPECT_EQ(ctx.record["status"], "revising");
  EXPECT_EQ(ctx.record["autonomous_revision"]["pass"], 1);
  EXPECT_EQ(ctx.record["autonomous_revision"]["shot_indices"], json({1}));
  EXPECT_TRUE(ctx.record["final"].is_null());
  const auto job = load_media_job_record(*state_->database, 2, kJob);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->status, MediaJobStatus::preparing);
  EXPECT_DOUBLE_EQ(job->progress, 0.08);
  EXPECT_EQ(job->phase, ctx.record["phase"]);
  // The revision run is registered before this run ends, under the creating account.
  EXPECT_TRUE(music_run_is_live(*state_, kJob));
  EXPECT_EQ(music_run_registry(*state_).account_of(kJob), 2);
  // The record went to account 2's row, and nowhere else.
  EXPECT_TRUE(load_music_video_project(*state_->database, 2, kJob));
  EXPECT_FALSE(load_music_video_project(*state_->database, 1, kJob));
}

TEST_F(RevisionPhase, SpentPassesHoldTheMasterAndFailTheJob) {
  RunContext ctx(*state_, start(json{{"autonomous_revision_pass", 2}}), nullptr);
  ctx.record = {{"plan", ctx.plan}, {"final_candidate", {{"whole_video_review", receipt(false)}}}};
  EXPECT_EQ(run_phase(ctx), PhaseResult::Ended);
  EXPECT_EQ(ctx.record["status"], "review_failed");
  const std::string held = "Final master rejected after 2/2 autonomous revision passes: the middle freezes";
  EXPECT_EQ(ctx.record["phase"], held);
  const auto job = load_media_job_record(*state_->database, 2, kJob);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->status, MediaJobStatus::failed);
  EXPECT_EQ(job->error, held);
  EXPECT_FALSE(music_run_is_live(*state_, kJob));
}

TEST_F(RevisionPhase, AShippedReviewOrNoReviewGoesOnToDelivery) {
  for (const json& record : {json{{"final_candidate", {{"whole_video_review", receipt(true)}}}}, json::object(),
                             json{{"final_candidate", {{"whole_video_review", {{"ship", "no"}}}}}}}) {
    RunContext ctx(*state_, start(json::object()), nullptr);
    ctx.record = record;
    EXPECT_EQ(run_phase(ctx), PhaseResult::Continue) << record.dump();
    EXPECT_EQ(ctx.record, record);
  }
  EXPECT_EQ(load_media_job_record(*state_->database, 2, kJob)->status, MediaJobStatus::verifying);
}

// The node stops while a revision pass is handed over (its successor never runs), and the project's
// report restarts the job with a request of `resume_existing` alone: the pass count comes back from
// the stored request, so a review that keeps refusing is held at the limit instead of revising on.
TEST_F(RevisionPhase, ARestartAfterAStopKeepsCountingTheRevisionPasses) {
  const std::string id = "media_" + std::string(32, 'b');  // an id with a project folder
  MediaJobRecord job = new_media_job_record("video", std::string("song"), "f", "here");
  job.job_id = id;
  job.status = MediaJobStatus::verifying;
  ASSERT_TRUE(persist_media_job(*state_->database, 2, job));
  RunStart first = start(json{{"audio_path", "/s.wav"}, {"max_retries_per_shot", 2}});
  first.job_id = id;
  RunContext ctx(*state_, first, nullptr);
  ctx.record = {{"status", "verifying"},
                {"plan", ctx.plan},
                {"final_candidate", {{"whole_video_review", receipt(false)}}}};
  ASSERT_EQ(run_phase(ctx), PhaseResult::Ended);
  ASSERT_EQ(ctx.record["status"], "revising");
  // What a restart reads: the revision's request without its run controls.
  const auto stored = load_music_video_project(*state_->database, 2, id);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["production_request"]["autonomous_revision_pass"], 1) << stored->dump(2);
  EXPECT_EQ((*stored)["production_request"]["audio_path"], "/s.wav");
  EXPECT_FALSE((*stored)["production_request"].contains("resume_existing"));
  EXPECT_FALSE((*stored)["production_request"].contains("revision_shot_indices"));

  const std::vector<std::string> expected_status = {"revising", "review_failed"};
  for (size_t restart = 0; restart < expected_status.size(); ++restart) {
    RunStart again{
        .account_id = 2, .job_id = id, .request = json{{"resume_existing", true}}, .plan = json::object()};
    RunContext resumed(*state_, again, nullptr);
    ASSERT_EQ(sivo::testing::run_awaitable(set_up_run_record(resumed)), PhaseResult::Continue);
    EXPECT_EQ(resumed.request.value("autonomous_revision_pass", json()), restart + 1)
        << resumed.request.dump();
    EXPECT_EQ(resumed.request.value("max_retries_per_shot", json()), 2);
    resumed.record["final_candidate"] = {{"whole_video_review", receipt(false)}};
    ASSERT_EQ(run_phase(resumed), PhaseResult::Ended);
    EXPECT_EQ(resumed.record["status"], expected_status[restart]) << resumed.record["phase"];
  }
  const auto held = load_media_job_record(*state_->database, 2, id);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->status, MediaJobStatus::failed);
  EXPECT_EQ(held->error, "Final master rejected after 2/2 autonomous revision passes: the middle freezes");
}

}  // namespace
}  // namespace sivo::media::music
