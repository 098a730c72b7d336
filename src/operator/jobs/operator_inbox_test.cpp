#include "operator/jobs/operator_inbox.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"
#include "db/settings_document.h"
#include "db/settings_store.h"
#include "db/stores/users.h"
#include "server/testing/server_fixtures.h"

namespace sivo::operator_ {
namespace {

class OperatorInboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = server::testing::open_db(dir_.file("sivora.db"));
    ASSERT_EQ(db::get_or_create_user_id(*db_, "owner").value_or(0), 1);
  }
  size_t post(std::string msg, std::optional<std::string> to, int64_t account = 1) {
    return append_operator_inbox_entry(*db_, locks_,
                                       OperatorInboxEntry{std::move(msg), std::move(to), 1, account});
  }
  std::vector<std::string> take(int64_t account, const std::string& session) {
    std::vector<std::string> out;
    for (const auto& e : post_operator_inbox_entry(*db_, locks_, account, session)) out.push_back(e.msg);
    return out;
  }
  sivo::testing::TempDir dir_;
  std::shared_ptr<db::Database> db_;
  db::SettingsKeyLocks locks_;
};

TEST_F(OperatorInboxTest, ARunTakesItsOwnAndTheUnaddressedEntries) {
  post("for a", "A");
  post("for b", "B");
  post("for anyone", std::nullopt);
  post("blank target", "   ");
  post("another account", std::nullopt, 2);
  EXPECT_EQ(take(1, "A"), (std::vector<std::string>{"for a", "for anyone", "blank target"}));
  EXPECT_EQ(take(1, ""), std::vector<std::string>{}) << "what is left is B's and another account's";
  EXPECT_EQ(take(2, ""), std::vector<std::string>{"another account"});
  EXPECT_EQ(take(1, "B"), std::vector<std::string>{"for b"});
  EXPECT_EQ(db::get_setting(*db_, nullptr, 1, "operator_inbox"), std::optional<std::string>("[]"));
}

TEST_F(OperatorInboxTest, OutsideARunOnlyUnaddressedEntriesAreTakenAndTheNewest200Stay) {
  post("for a", "A");
  post("any", std::nullopt);
  EXPECT_EQ(take(1, ""), std::vector<std::string>{"any"});
  size_t queued = 0;
  for (int i = 0; i < 205; ++i) queued = post("m" + std::to_string(i), "C");
  EXPECT_EQ(queued, kOperatorInboxCap);
  const std::vector<std::string> taken = take(1, "C");
  ASSERT_EQ(taken.size(), kOperatorInboxCap);
  EXPECT_EQ(taken.front(), "m5");
}

}  // namespace
}  // namespace sivo::operator_
