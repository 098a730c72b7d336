#include "db/stores/operator_resume_states.h"

#include <gtest/gtest.h>

#include "db/stores/conversations.h"
#include "db/stores/operator_sessions.h"
#include "db/testing/db_fixtures.h"

namespace sivo::db {
namespace {

TEST(OperatorResumeStates, SaveClaimLoadAndClearKeepTheirRules) {
  testing::TwoAccountDb accounts;
  Database& db = *accounts.db;
  const int64_t conversation = insert_conversation_row(db, &accounts.owner, "work").value();

  // Blank hashes do nothing, whatever the operation.
  EXPECT_TRUE(save_operator_resume_state(db, {.task_hash = "  ", .task = "x"}));
  claim_operator_resume_state(db, " ", "s1");
  EXPECT_TRUE(clear_operator_resume_state(db, ""));
  EXPECT_FALSE(load_operator_resume_state(db, " ").has_value());

  // A claim makes a new row active; a save with no session keeps the claimed owner and cuts its
  // texts with the marker.
  claim_operator_resume_state(db, "h1", "s1");
  auto claimed = load_operator_resume_state(db, "h1");
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ((*claimed)["status"], "active");
  EXPECT_TRUE((*claimed)["conversation_id"].is_null());
  ASSERT_TRUE(save_operator_resume_state(
      db, {.task_hash = "h1", .task = std::string(2500, 'a'), .phase = "execute", .iterations = 3}));
  auto saved = load_operator_resume_state(db, "h1");
  EXPECT_EQ((*saved)["session_id"], "s1");
  EXPECT_EQ((*saved)["status"], "running") << "a blank status";
  EXPECT_EQ((*saved)["iterations"], 3);
  EXPECT_EQ((*saved)["task"], std::string(2000, 'a') + "…[truncated 500 chars]");
  EXPECT_EQ(saved->begin().key(), "task_hash") << "keys in their order";

  // A claim passes an existing row on without touching its status.
  ASSERT_TRUE(save_operator_resume_state(
      db, {.conversation_id = conversation, .task_hash = "h1", .session_id = "s1", .status = "interrupted"}));
  claim_operator_resume_state(db, "h1", "s2");
  auto passed = load_operator_resume_state(db, "h1");
  EXPECT_EQ((*passed)["session_id"], "s2");
  EXPECT_EQ((*passed)["status"], "interrupted");
  EXPECT_EQ((*passed)["conversation_id"], conversation);

  // A late save of a finished attempt writes nothing.
  ASSERT_TRUE(create_operator_session(db, "s3", conversation, "t", "dev"));
  ASSERT_TRUE(finish_operator_session(db, "s3", "done", "ok"));
  EXPECT_TRUE(save_operator_resume_state(db, {.task_hash = "h3", .session_id = "s3", .task = "late"}));
  EXPECT_FALSE(load_operator_resume_state(db, "h3").has_value());

  EXPECT_TRUE(clear_operator_resume_state(db, "h1"));
  EXPECT_FALSE(load_operator_resume_state(db, "h1").has_value());
}

}  // namespace
}  // namespace sivo::db
