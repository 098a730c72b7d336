// The /goal fallback plan, and JSON lists kept per account.
#include "chat/tools/chat_text_helpers.h"

#include <gtest/gtest.h>

#include "chat/tools/json_list_setting.h"
#include "db/settings_store.h"
#include "db/testing/db_fixtures.h"

namespace sivo::chat::tools {
namespace {

TEST(ChatTextHelpers, GoalPlanFallsBackToTipCalculatorOrGenericSteps) {
  auto tip = default_goal_plan("Make a Tip Calculator");
  ASSERT_EQ(tip.size(), 4u);
  EXPECT_EQ(tip[0].description, "Build a self-contained tip calculator web page for the objective: Make a Tip Calculator");
  auto generic = default_goal_plan("ship it");
  ASSERT_EQ(generic.size(), 4u);
  EXPECT_EQ(generic[2].description, "Verify the result against the objective with real evidence: ship it");
  for (const auto& step : generic) {
    EXPECT_EQ(step.status, "pending");
    EXPECT_FALSE(step.tool.has_value());
    EXPECT_FALSE(step.result.has_value());
  }
}

TEST(ChatJsonLists, UpsertByIdAndKeepEachAccountsListApart) {
  db::testing::TwoAccountDb two;
  std::vector<nlohmann::json> list;
  upsert_json_item_by_id(list, {{"id", "a"}, {"v", 1}});
  upsert_json_item_by_id(list, {{"v", 2}});
  upsert_json_item_by_id(list, {{"v", 2}});
  upsert_json_item_by_id(list, {{"id", "a"}, {"v", 3}});
  upsert_json_item_by_id(list, {{"id", ""}, {"v", 4}});
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["v"], 3);

  ASSERT_TRUE(save_json_list_setting(*two.db, two.owner.account_id, "notes_v1", list).has_value());
  EXPECT_EQ(load_json_list_setting(*two.db, two.owner.account_id, "notes_v1"), list);
  // Another account of the device does not see the owner's notes, and its own stay its own.
  EXPECT_TRUE(load_json_list_setting(*two.db, two.other.account_id, "notes_v1").empty());
  ASSERT_TRUE(save_json_list_setting(*two.db, two.other.account_id, "notes_v1", {{{"id", "z"}}}).has_value());
  EXPECT_EQ(load_json_list_setting(*two.db, two.owner.account_id, "notes_v1").size(), 4u);

  for (const char* stored : {"not json", "{\"a\":1}"}) {
    ASSERT_TRUE(db::upsert_setting(*two.db, nullptr, two.owner.account_id, "reminders_v1", stored).has_value());
    EXPECT_TRUE(load_json_list_setting(*two.db, two.owner.account_id, "reminders_v1").empty()) << stored;
  }
}

}  // namespace
}  // namespace sivo::chat::tools
