#include "server/settings_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/settings_store.h"
#include "server/testing/server_fixtures.h"

namespace sivo::server {
namespace {

TEST(SettingsJson, ReadsOnlyObjectsForTheCurrentAccount) {
  testing::TempDir dir;
  auto db = testing::open_db(dir.file("sivora.db"));
  struct Case {
    const char* stored;  // nullptr: no row
    nlohmann::json expected;
  } cases[] = {
      {nullptr, nlohmann::json::object()},    {R"({"a":1,"b":{"c":[2]}})", {{"a", 1}, {"b", {{"c", {2}}}}}},
      {"[1,2]", nlohmann::json::object()},    {"not json {", nlohmann::json::object()},
      {"\"text\"", nlohmann::json::object()},
  };
  for (const auto& c : cases) {
    if (c.stored) {
      ASSERT_TRUE(db::upsert_setting(*db, nullptr, 1, "swarm_settings", c.stored).has_value());
    }
    EXPECT_EQ(load_setting_json_object(*db, nullptr, "swarm_settings"), c.expected)
        << (c.stored ? c.stored : "(missing)");
  }

  // Account 1 stands for the current account: another account reads its own row.
  ASSERT_TRUE(db::upsert_setting(*db, nullptr, 7, "swarm_settings", R"({"mine":true})").has_value());
  RequestContext seven;
  seven.account_id = 7;
  EXPECT_EQ(load_setting_json_object(*db, &seven, "swarm_settings"), (nlohmann::json{{"mine", true}}));
}

TEST(SettingsJson, MergeCopiesMembersOnlyBetweenObjects) {
  nlohmann::json target = {{"keep", 1}, {"replace", "old"}};
  merge_json_objects(target, {{"replace", {{"nested", true}}}, {"added", nullptr}});
  EXPECT_EQ(target, (nlohmann::json{{"keep", 1}, {"replace", {{"nested", true}}}, {"added", nullptr}}));

  nlohmann::json array = {1, 2};
  merge_json_objects(array, {{"a", 1}});
  EXPECT_EQ(array, (nlohmann::json{1, 2}));
  nlohmann::json object = {{"a", 1}};
  merge_json_objects(object, nlohmann::json::array({3}));
  EXPECT_EQ(object, (nlohmann::json{{"a", 1}}));
}

}  // namespace
}  // namespace sivo::server
