#include "db/feature_switch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/env.h"
#include "db/settings_store.h"
#include "db/testing/db_fixtures.h"

namespace sivo::db {
namespace {

// The three places a switch is read from, in every order of disagreement: an explicit off from
// any of them wins, then the first on (row, app_settings, environment), then the default; and
// how an app_settings entry of each JSON type reads.
TEST(FeatureSwitch, AnOffAnywhereWinsThenTheFirstOnThenTheDefault) {
  struct Case {
    const char* label;
    std::optional<std::string> row;
    std::optional<std::string> app_settings;
    std::optional<std::string> env;
    bool default_on;
    bool on;
    const char* source;
  };
  const Case cases[] = {
      {"a row's off beats an on in both others", "false", R"({"k": true})", "1", true, false, "row"},
      {"a shared 0 beats an environment on", std::nullopt, R"({"k": 0})", "yes", true, false, "app_settings"},
      {"an environment off beats a row's on", "on", std::nullopt, "off", true, false, "environment"},
      {"the row's on comes before the others'", "yes", R"({"k": "on"})", "1", false, true, "row"},
      {"a shared on comes before the environment's", std::nullopt, R"({"k": true})", "1", false, true,
       "app_settings"},
      {"a trimmed, upper-case environment word", std::nullopt, std::nullopt, "  ON ", false, true, "environment"},
      {"no opinion anywhere gives the default", "maybe", "not json", std::nullopt, false, false, "default"},
      {"the default on", std::nullopt, std::nullopt, std::nullopt, true, true, "default"},
      {"a fraction says nothing", std::nullopt, R"({"k": 2.5})", std::nullopt, false, false, "default"},
      {"an empty text says nothing", std::nullopt, R"({"k": ""})", std::nullopt, false, false, "default"},
      {"null says nothing", std::nullopt, R"({"k": null})", std::nullopt, false, false, "default"},
      {"a list says nothing", std::nullopt, R"({"k": [0]})", std::nullopt, true, true, "default"},
      {"a negative whole number is on", std::nullopt, R"({"k": -3})", std::nullopt, false, true,
       "app_settings"},
      {"the largest signed number is on", std::nullopt, R"({"k": 9223372036854775807})", std::nullopt, false,
       true, "app_settings"},
      {"one past the largest signed number says nothing", std::nullopt, R"({"k": 9223372036854775808})",
       std::nullopt, false, false, "default"},
      {"the largest unsigned number says nothing", std::nullopt, R"({"k": 18446744073709551615})", "0", true,
       false, "environment"},
      {"past every 64-bit number says nothing", std::nullopt, R"({"k": 18446744073709551616})", std::nullopt,
       false, false, "default"},
      {"an entry of another key says nothing", std::nullopt, R"({"other": false})", std::nullopt, true, true,
       "default"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    auto db = testing::open_or_die(dir.file("s.db"));
    if (c.row) {
      ASSERT_TRUE(upsert_setting(*db, nullptr, kOwnerAccountId, "k", *c.row));
    }
    if (c.app_settings) {
      ASSERT_TRUE(upsert_setting(*db, nullptr, kOwnerAccountId, "app_settings", *c.app_settings));
    }
    // The variable may be any the environment table lists; a test environment refuses others.
    MapEnv env;
    if (c.env) env.set("SIVO_LIBRARIAN", *c.env);
    const FeatureSwitchDecision decided = resolve_feature_switch(*db, "k", env, "SIVO_LIBRARIAN", c.default_on);
    EXPECT_EQ(decided.enabled, c.on) << c.label;
    EXPECT_EQ(decided.decided_by, c.source) << c.label;
    EXPECT_EQ(decided.key, "k") << c.label;
    EXPECT_EQ(decided.epoch, 1u) << c.label << ": the first reading is recorded";
    EXPECT_EQ(read_setting_row(*db, kOwnerAccountId, "k__switch_epoch"), c.on ? "1:1" : "1:0") << c.label;
  }
}

// The epoch row counts flips only: the same value again writes nothing, a flip adds one, an
// unreadable number with the same flag reads as 0 and is left, and a row without ":" is replaced.
TEST(FeatureSwitch, TheEpochGrowsOnlyWhenTheValueFlips) {
  testing::TempDir dir;
  auto db = testing::open_or_die(dir.file("s.db"));
  EXPECT_EQ(record_switch_epoch(*db, "k", true), 1u);
  EXPECT_EQ(read_setting_row(*db, kOwnerAccountId, "k__switch_epoch"), "1:1");
  EXPECT_EQ(record_switch_epoch(*db, "k", true), 1u);
  EXPECT_EQ(read_setting_row(*db, kOwnerAccountId, "k__switch_epoch"), "1:1");
  EXPECT_EQ(record_switch_epoch(*db, "k", false), 2u);
  EXPECT_EQ(read_setting_row(*db, kOwnerAccountId, "k__switch_epoch"), "2:0");
  ASSERT_TRUE(upsert_setting(*db, nullptr, kOwnerAccountId, "k__switch_epoch", "lots:1"));
  EXPECT_EQ(record_switch_epoch(*db, "k", true), 0u);
  EXPECT_EQ(read_setting_row(*db, kOwnerAccountId, "k__switch_epoch"), "lots:1");
  ASSERT_TRUE(upsert_setting(*db, nullptr, kOwnerAccountId, "k__switch_epoch", "junk"));
  EXPECT_EQ(record_switch_epoch(*db, "k", true), 1u);
  EXPECT_EQ(read_setting_row(*db, kOwnerAccountId, "k__switch_epoch"), "1:1");
  // A resolution after the row turned the switch off records the flip.
  ASSERT_TRUE(upsert_setting(*db, nullptr, kOwnerAccountId, "k", "off"));
  MapEnv env;
  const FeatureSwitchDecision off = resolve_feature_switch(*db, "k", env, std::nullopt, true);
  EXPECT_FALSE(off.enabled);
  EXPECT_EQ(off.epoch, 2u);
}

}  // namespace
}  // namespace sivo::db
