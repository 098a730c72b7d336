#include "operator/jobs/task_enrichment.h"

#include <gtest/gtest.h>

#include "db/stores/conversations.h"
#include "db/stores/messages.h"
#include "db/testing/db_fixtures.h"

namespace sivo::operator_ {
namespace {

TEST(TaskEnrichment, TheConversationFramesTheTaskAndItsExactNamesFollowIt) {
  db::testing::TwoAccountDb accounts;
  db::Database& db = *accounts.db;
  const int64_t mine = db::insert_conversation_row(db, &accounts.owner, "cafe").value();
  const int64_t empty = db::insert_conversation_row(db, &accounts.owner, "empty").value();
  ASSERT_TRUE(
      db::append_chat_message_row(db, mine, "user",
                                  "Make a page for my cafe, call it Sunny Side Cafe tomorrow. Our site is "
                                  "Sunny.Example.org and the menu says \"Flat white\".",
                                  std::nullopt));
  ASSERT_TRUE(db::append_chat_message_row(db, mine, "assistant", "Sure,   I can   do that.", std::nullopt));
  const std::string task = "make the landing page";

  EXPECT_EQ(enrich_operator_task_with_conversation(db, accounts.owner.account_id, false, mine, task), task);
  EXPECT_EQ(enrich_operator_task_with_conversation(db, accounts.owner.account_id, true, 0, task), task);
  EXPECT_EQ(enrich_operator_task_with_conversation(db, accounts.owner.account_id, true, empty, task), task);
  EXPECT_EQ(enrich_operator_task_with_conversation(db, accounts.other.account_id, true, mine, task), task)
      << "another account's conversation is never read into a run";

  const std::string enriched =
      enrich_operator_task_with_conversation(db, accounts.owner.account_id, true, mine, task);
  EXPECT_TRUE(enriched.starts_with("## Shared conversation context\n")) << enriched;
  EXPECT_NE(enriched.find("\n- assistant: Sure, I can do that."), std::string::npos) << enriched;
  const size_t request = enriched.find(
      "## Operator request\nmake the landing page\n\n## Must appear in the finished "
      "artifact\n");
  ASSERT_NE(request, std::string::npos) << enriched;
  const std::string must = enriched.substr(request);
  EXPECT_NE(must.find("- sunny.example.org"), std::string::npos) << must;
  EXPECT_NE(must.find("- Sunny Side Cafe"), std::string::npos) << must;
  EXPECT_NE(must.find("- Flat white"), std::string::npos) << must;
}

}  // namespace
}  // namespace sivo::operator_
