#include "operator/run_gates/chat_priority.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"
#include "db/settings_store.h"
#include "db/testing/db_fixtures.h"

namespace sivo::operator_::run_gates {
namespace {

struct ChatPriority : ::testing::Test {
  db::testing::TwoAccountDb accounts;
  void set(int64_t account, const std::string& pending, const std::string& until) {
    RequestContext ctx;
    ctx.account_id = account;
    ASSERT_TRUE(db::upsert_setting(*accounts.db, &ctx, account, "operator_chat_priority_pending", pending));
    ASSERT_TRUE(db::upsert_setting(*accounts.db, &ctx, account, "operator_chat_priority_until_ms", until));
  }
  std::optional<std::string> row(int64_t account, const char* key) {
    return db::read_setting_row(*accounts.db, db::settings_owner_id(account, key), key);
  }
};

TEST_F(ChatPriority, OnlyTheAccountsOwnFreshWindowPausesItsRuns) {
  const int64_t owner = accounts.owner.account_id, other = accounts.other.account_id;
  EXPECT_FALSE(chat_priority_deadline(*accounts.db, owner, 1000)) << "no rows";
  set(owner, "TRUE", "5000");
  EXPECT_FALSE(chat_priority_deadline(*accounts.db, owner, 1000)) << "an unknown word is no request";
  EXPECT_EQ(row(owner, "operator_chat_priority_pending"), "TRUE") << "and it is left alone";
  set(owner, " 1 ", "5000");
  EXPECT_EQ(chat_priority_deadline(*accounts.db, owner, 1000), 5000);
  EXPECT_FALSE(chat_priority_deadline(*accounts.db, other, 1000))
      << "another account's chat does not stall it";
  // A window already past is cleared.
  EXPECT_FALSE(chat_priority_deadline(*accounts.db, owner, 6000));
  EXPECT_EQ(row(owner, "operator_chat_priority_pending"), "false");
  EXPECT_EQ(row(owner, "operator_chat_priority_until_ms"), "0");
  set(other, "on", "not a number");
  EXPECT_FALSE(chat_priority_deadline(*accounts.db, other, 10));
  EXPECT_EQ(row(other, "operator_chat_priority_pending"), "false");
}

TEST_F(ChatPriority, ANewerWindowAskedDuringThePauseIsKept) {
  const int64_t owner = accounts.owner.account_id;
  set(owner, "true", "5000");
  // The chat asked again while the run waited: the newer window stays for the next step.
  set(owner, "true", "9000");
  EXPECT_FALSE(finish_chat_priority_pause(*accounts.db, owner, 5000));
  EXPECT_EQ(row(owner, "operator_chat_priority_until_ms"), "9000");
  EXPECT_TRUE(finish_chat_priority_pause(*accounts.db, owner, 9000));
  EXPECT_EQ(row(owner, "operator_chat_priority_pending"), "false");
}

}  // namespace
}  // namespace sivo::operator_::run_gates
