#include <gtest/gtest.h>

#include "db/stores/resume_candidates.h"
#include "db/stores/stale_sessions.h"
#include "db/testing/db_fixtures.h"

namespace sivo::db {
namespace {

using testing::exec_ok;
using testing::query_text;

class RunContinuityStores : public testing::FreshDbTest {
 protected:
  void SetUp() override {
    auto writer = db_->lock_database_connection();
    exec_ok(writer.get(),
            "INSERT OR IGNORE INTO users (id, username) VALUES (1, 'owner'), (7, 'guest');"
            "INSERT INTO conversations (id, user_id, title, created_at, updated_at) VALUES (1, 1, 'a', datetime('now'), "
            "datetime('now')), (2, 7, 'b', datetime('now'), datetime('now'));");
  }
  void exec(const std::string& sql) {
    auto writer = db_->lock_database_connection();
    exec_ok(writer.get(), sql);
  }
  std::string text(const std::string& sql) { return query_text(*db_, sql); }
};

TEST_F(RunContinuityStores, CandidatesAreRecentUnfinishedAndUnderTheAttemptLimit) {
  exec("INSERT INTO operator_sessions (id, conversation_id, status) VALUES ('done-s', 1, 'CANCELLED');"
       "INSERT INTO operator_resume_states (task_hash, conversation_id, task, status, resume_attempts, updated_at, "
       "session_id, resume_lease_until) VALUES "
       "('h-active', 1, 'active task', 'active', 0, datetime('now'), '', ''),"
       "('h-blank', 1, '   ', 'interrupted', 0, datetime('now', '-40 seconds'), '', ''),"
       "('h-twice', 1, 'twice', 'interrupted', 2, datetime('now'), '', ''),"
       "('h-old', 1, 'old', 'interrupted', 0, datetime('now', '-31 minutes'), '', ''),"
       "('h-done', 1, 'finished', 'interrupted', 0, datetime('now', '-2 minutes'), 'done-s', ''),"
       "('h-held', 2, 'held', 'resuming', 1, datetime('now'), '', datetime('now', '+10 minutes')),"
       "('h-nolease', 2, 'no lease', 'resuming', 0, datetime('now'), '', ''),"
       "('h-expired', 2, 'expired', 'resuming', 1, datetime('now', '-1 minutes'), '', datetime('now', '-1 "
       "minutes'));");
  // At most three rows are read (the newest: active, blank, expired); a blank task is dropped
  // without a word and keeps its row.
  const auto interrupted = interrupt_active_resume_states(*db_);
  ASSERT_EQ(interrupted.size(), 1u);
  EXPECT_EQ(interrupted[0].task, "active task");
  std::vector<std::string> finished;
  const auto candidates = select_resume_candidates(*db_, &finished);
  std::vector<std::string> hashes;
  for (const auto& c : candidates) hashes.push_back(c.task_hash);
  EXPECT_EQ(hashes, (std::vector<std::string>{"h-active", "h-expired"}));
  EXPECT_TRUE(finished.empty());
  EXPECT_EQ(text("SELECT COUNT(*) FROM operator_resume_states WHERE task_hash = 'h-blank'"), "1");
  // Once the blank one is gone, the finished run is read, reported and deleted.
  exec("DELETE FROM operator_resume_states WHERE task_hash = 'h-blank'");
  select_resume_candidates(*db_, &finished);
  EXPECT_EQ(finished, std::vector<std::string>{"finished"});
  EXPECT_EQ(text("SELECT COUNT(*) FROM operator_resume_states WHERE task_hash = 'h-done'"), "0");

  // One claim wins; a second (another node on the same file) changes nothing.
  EXPECT_TRUE(claim_resume_candidate(*db_, "h-active"));
  EXPECT_FALSE(claim_resume_candidate(*db_, "h-active"));
  EXPECT_FALSE(claim_resume_candidate(*db_, "h-held"));
  EXPECT_TRUE(claim_resume_candidate(*db_, "h-expired"));
  EXPECT_EQ(text("SELECT status || ':' || resume_attempts FROM operator_resume_states WHERE task_hash = 'h-active'"),
            "resuming:1");
  EXPECT_EQ(conversation_account(*db_, 2), 7);
  EXPECT_EQ(conversation_account(*db_, std::nullopt), 1);
  EXPECT_EQ(conversation_account(*db_, 99), 1);
}

TEST_F(RunContinuityStores, TheReaperTakesSilentSessionsOfThisDeviceOnly) {
  exec("INSERT INTO operator_sessions (id, conversation_id, status, device_id, created_at) VALUES "
       "('silent', 1, 'running', 'local', datetime('now', '-2 hours')),"
       "('spoke-lately', 1, 'Running', 'dev-1', datetime('now', '-2 hours')),"
       "('spoke-long-ago', 1, 'queued', 'dev-1', datetime('now', '-2 hours')),"
       "('fresh', 1, 'running', 'local', datetime('now')),"
       "('other-device', 1, 'running', 'dev-2', datetime('now', '-2 hours')),"
       "('ended', 1, 'done', 'local', datetime('now', '-2 hours'));"
       "INSERT INTO operator_events (conversation_id, session_id, event_type, created_at) VALUES "
       "(1, 'spoke-lately', 'op_step', datetime('now', '-10 minutes')),"
       "(1, 'spoke-long-ago', 'op_step', datetime('now', '-40 minutes'));");
  const auto reaped = reap_stale_operator_sessions(*db_, " dev-1 ", 2100);
  ASSERT_TRUE(reaped) << reaped.error().message;
  std::vector<std::string> ids;
  for (const auto& s : *reaped) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"silent", "spoke-long-ago"}));
  EXPECT_EQ(text("SELECT group_concat(id || '=' || status, ',') FROM (SELECT id, status FROM operator_sessions ORDER "
                 "BY rowid)"),
            "silent=interrupted,spoke-lately=Running,spoke-long-ago=interrupted,fresh=running,other-device=running,"
            "ended=done");
  EXPECT_EQ(text("SELECT summary FROM operator_sessions WHERE id = 'silent'"), kReaperUpdateSummary);
  const auto again = reap_stale_operator_sessions(*db_, "dev-1", 2100);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

TEST_F(RunContinuityStores, AFailedReaperPassLeavesEveryRowAsItWas) {
  exec("INSERT INTO operator_sessions (id, conversation_id, status, device_id, created_at) VALUES "
       "('first', 1, 'running', 'local', datetime('now', '-2 hours')),"
       "('second', 1, 'running', 'local', datetime('now', '-2 hours'));"
       "CREATE TRIGGER refuse_second BEFORE UPDATE ON operator_sessions WHEN OLD.id = 'second' BEGIN "
       "SELECT RAISE(ABORT, 'refused'); END;");
  const auto reaped = reap_stale_operator_sessions(*db_, "dev-1", 2100);
  ASSERT_FALSE(reaped);
  EXPECT_NE(reaped.error().message.find("reap_stale_local_operator_sessions/update: "), std::string::npos);
  EXPECT_EQ(text("SELECT status FROM operator_sessions WHERE id = 'first'"), "running");
}

}  // namespace
}  // namespace sivo::db
