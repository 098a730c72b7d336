// The feature switches: the defaults, both stored forms, and every malformed document giving the
// defaults whole; the stored row read from a real database.
#include "chat/state/feature_flags.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/testing/temp_dir.h"
#include "db/database.h"
#include "db/settings_store.h"

namespace sivo::chat {
namespace {

TEST(FeatureFlags, StrictDocuments) {
  const FeatureFlags defaults;
  FeatureFlags from_array;
  from_array.zevozu = true;
  from_array.proactive = false;
  from_array.coordinator_mode = true;
  from_array.auto_continue = from_array.history_snip = from_array.token_budget = false;
  const std::string six =
      R"({"zevozu":true,"proactive":true,"coordinator_mode":false,"auto_continue":true,"history_snip":false,)"
      R"("token_budget":true)";
  FeatureFlags from_object;
  from_object.zevozu = true;
  from_object.history_snip = false;
  const struct {
    std::string doc;
    std::optional<FeatureFlags> flags;
  } cases[] = {
      {"[true, false, true, false, false, false]", from_array},
      {six + "}", from_object},
      {six + R"(,"beta":1})", from_object},
      {R"({"zevozu": true})", std::nullopt},
      {"[true, false, true, false, false]", std::nullopt},
      {"[true, false, true, false, false, false, true]", std::nullopt},
      {six + R"(,"zevozu":false})", std::nullopt},  // a key twice
      {R"({"zevozu":true,"proactive":true,"coordinator_mode":false,"auto_continue":true,"history_snip":1,"token_budget":true})",
       std::nullopt},
      {six + "} x", std::nullopt},
      {"true", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_feature_flags(c.doc), c.flags) << c.doc;
  EXPECT_TRUE(defaults.proactive && defaults.auto_continue && defaults.history_snip && defaults.token_budget);
  EXPECT_FALSE(defaults.zevozu || defaults.coordinator_mode);
}

TEST(FeatureFlags, LoadedFromTheSettingsRow) {
  sivo::testing::TempDir dir;
  auto opened = db::Database::open(dir.file("f.db"));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(load_feature_flags(**opened), FeatureFlags{});
  ASSERT_TRUE(db::upsert_setting(**opened, nullptr, 1, "feature_flags", "[true,true,true,true,true,true]").has_value());
  EXPECT_TRUE(load_feature_flags(**opened).zevozu);
  ASSERT_TRUE(db::upsert_setting(**opened, nullptr, 1, "feature_flags", "{broken").has_value());
  EXPECT_EQ(load_feature_flags(**opened), FeatureFlags{});
}

TEST(FeatureFlags, SerializedWithEverySwitch) {
  FeatureFlags only_snip{.zevozu = false, .proactive = false, .coordinator_mode = false, .auto_continue = false,
                         .history_snip = true, .token_budget = false};
  EXPECT_EQ(serialize_feature_flags(only_snip).dump(),
            R"({"zevozu":false,"proactive":false,"coordinator_mode":false,"auto_continue":false,)"
            R"("history_snip":true,"token_budget":false})");
  // What is sent reads back as the same record.
  EXPECT_EQ(parse_feature_flags(serialize_feature_flags(FeatureFlags{}).dump()), FeatureFlags{});
}

}  // namespace
}  // namespace sivo::chat
