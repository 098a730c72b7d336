// Cancelling the live operator run: which run a cancel reaches and what a stop clears.
#include "operator/jobs/job_cancel.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"
#include "db/stores/conversations.h"
#include "db/stores/operator_events.h"
#include "db/stores/operator_resume_states.h"
#include "db/stores/users.h"
#include "operator/jobs/job_status.h"
#include "operator/jobs/operator_jobs.h"
#include "operator/run/task_hash.h"
#include "server/app_state.h"
#include "server/testing/server_fixtures.h"

namespace sivo::operator_ {
namespace {

constexpr std::string_view kTask = "tidy the notes folder";

class JobCancel : public ::testing::Test {
 protected:
  void SetUp() override {
    server::AppStateInit init;
    init.database = server::testing::open_db(dir_.file("sivora.db"));
    state_ = std::make_shared<server::AppState>(std::move(init));
    ASSERT_EQ(db::get_or_create_user_id(*state_->database, "owner").value_or(0), 1);
    operator_jobs(*state_).live.write([](std::optional<OperatorRecord>& slot) {
      slot = OperatorRecord{.session_id = "s1", .task = std::string(kTask), .status = "running"};
    });
    db::ResumeCheckpoint checkpoint{.task_hash = key(), .session_id = "s1", .task = std::string(kTask)};
    ASSERT_TRUE(db::save_operator_resume_state(*state_->database, checkpoint));
    ASSERT_TRUE(db::load_operator_resume_state(*state_->database, key()));
  }
  static std::string key() { return operator_resume_key(kOwnerAccountId, kTask); }
  bool resumable() { return db::load_operator_resume_state(*state_->database, key()).has_value(); }
  std::string live_status() {
    return operator_jobs(*state_).live.snapshot().value_or(OperatorRecord{}).status;
  }

  sivo::testing::TempDir dir_;
  std::shared_ptr<server::AppState> state_;
};

TEST_F(JobCancel, AStopEndsTheRunAndItsResumeStateOnce) {
  EXPECT_FALSE(cancel_operator_job(*state_, kOwnerAccountId, std::string("other"), 0, true))
      << "another session's cancel reaches nothing";
  EXPECT_EQ(live_status(), "running");
  EXPECT_TRUE(resumable());

  const std::optional<nlohmann::json> event = cancel_operator_job(*state_, kOwnerAccountId, "s1", 0, true);
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["type"], "op_run_finished");
  EXPECT_EQ((*event)["status"], "cancelled");
  EXPECT_EQ(live_status(), "cancelled");
  EXPECT_FALSE(resumable()) << "a stopped task must not come back after a restart";

  EXPECT_FALSE(cancel_operator_job(*state_, kOwnerAccountId, "s1", 0, true)) << "already cancelled";
}

TEST_F(JobCancel, ACancelWithoutStopKeepsTheResumeState) {
  ASSERT_TRUE(cancel_operator_job(*state_, kOwnerAccountId, std::nullopt, 0, false));
  EXPECT_EQ(live_status(), "cancelled");
  EXPECT_TRUE(resumable());
}

// The cancel shows everywhere the run is visible, each with the iterations its stored events
// reached: the event, the live outcome, the session entries of that run (not another's), the
// session's stored events and the job's record.
TEST_F(JobCancel, ACancelCarriesTheRunsIterationsToEveryPlaceItShows) {
  db::Database& database = *state_->database;
  RequestContext owner;
  const int64_t conversation = db::insert_conversation_row(database, &owner, "notes").value_or(0);
  ASSERT_GE(conversation, 1);
  for (const uint64_t iteration : {3u, 7u, 5u})
    ASSERT_TRUE(db::save_operator_event(database, conversation, "s1",
                                        {{"type", "op_step"}, {"iteration", iteration}}));
  db::SwarmJob job;
  job.id = 42;
  job.pipeline = "operator";
  job.status = "running";
  store_job(*state_, job);
  OperatorJobs& jobs = operator_jobs(*state_);
  jobs.live.write([&](std::optional<OperatorRecord>& slot) {
    slot->conversation_id = conversation;
    slot->job_id = 42;
  });
  jobs.book.write([](SessionBook& book) {
    book.sessions["a"] = OperatorSessionEntry{.task_id = "s1", .status = "running"};
    book.sessions["b"] = OperatorSessionEntry{.task_id = "s2", .status = "running"};
  });

  const std::optional<nlohmann::json> event =
      cancel_operator_job(*state_, kOwnerAccountId, std::nullopt, 0, false);
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, (nlohmann::json{{"type", "op_run_finished"},
                                    {"finalized", true},
                                    {"session_id", "s1"},
                                    {"status", "cancelled"},
                                    {"summary", ""},
                                    {"iterations", 7}}));
  const OperatorRecord live = jobs.live.snapshot().value_or(OperatorRecord{});
  ASSERT_TRUE(live.outcome);
  EXPECT_EQ(live.outcome->status, "cancelled");
  EXPECT_EQ(live.outcome->iterations, 7u);
  const SessionBook book = jobs.book.snapshot();
  EXPECT_EQ(book.sessions.at("a").status, "cancelled");
  ASSERT_TRUE(book.sessions.at("a").result);
  EXPECT_EQ(book.sessions.at("a").result->iterations, 7u);
  EXPECT_EQ(book.sessions.at("b").status, "running") << "another run's entry is untouched";

  const nlohmann::json stored =
      db::get_operator_events(database, conversation, "s1").value_or(nlohmann::json());
  ASSERT_TRUE(stored.is_array() && !stored.empty());
  EXPECT_EQ(stored.back()["payload"], *event);
  const std::optional<db::SwarmJob> ended = find_job(*state_, 42);
  ASSERT_TRUE(ended && !ended->events.empty());
  EXPECT_EQ(ended->events.back().event_type, "done");
  EXPECT_EQ(nlohmann::json::parse(ended->events.back().data)["status"], "cancelled");
}

}  // namespace
}  // namespace sivo::operator_
