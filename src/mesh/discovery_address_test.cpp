// The discovery address: its accepted form, where a device finds it, and the start-up pin.
#include "mesh/discovery_address.h"

#include <gtest/gtest.h>

#include "db/settings_store.h"
#include "db/testing/db_fixtures.h"

namespace sivo::mesh {
namespace {

TEST(DiscoveryAddress, AcceptedForms) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"  https://find.example.org/  ", "https://find.example.org"},
      {"HTTP://10.0.0.2:9000//", "HTTP://10.0.0.2:9000"},
      {"https://find.example.org/base/", "https://find.example.org/base"},
      {"find.example.org", std::nullopt},
      {"ftp://find.example.org", std::nullopt},
      {"https://", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(normalize_discovery_url(given), expected) << given;
}

class DiscoveryPin : public db::testing::FreshDbTest {};

TEST_F(DiscoveryPin, TheEnvironmentWinsOverTheSettingsAndIsStored) {
  ASSERT_TRUE(
      db::upsert_setting(*db_, nullptr, kOwnerAccountId, "sivo_discovery_url", "https://old.example.org/"));
  ASSERT_TRUE(db::upsert_setting(*db_, nullptr, kOwnerAccountId, "discovery_url", "not a url"));
  const MapEnv env{{"SIVO_DISCOVERY_URL", "https://find.example.org/"}};
  EXPECT_EQ(discovery_base_urls(env, *db_),
            (std::vector<std::string>{"https://find.example.org", "https://old.example.org"}));

  EnvOverrides overrides;
  EXPECT_EQ(pin_discovery_url(env, *db_, overrides), "https://find.example.org");
  EXPECT_EQ(overrides.get("SIVO_DISCOVERY_URL"), "https://find.example.org");
  EXPECT_EQ(db::get_setting(*db_, nullptr, kOwnerAccountId, "discovery_url"), "https://find.example.org");
}

TEST_F(DiscoveryPin, AStoredAddressIsPinnedWithoutTheEnvironmentAndNoneLeavesAllAlone) {
  EnvOverrides overrides;
  EXPECT_FALSE(pin_discovery_url(MapEnv{}, *db_, overrides).has_value());
  EXPECT_FALSE(overrides.get("SIVO_DISCOVERY_URL").has_value());
  EXPECT_FALSE(db::get_setting(*db_, nullptr, kOwnerAccountId, "discovery_url").has_value());

  ASSERT_TRUE(
      db::upsert_setting(*db_, nullptr, kOwnerAccountId, "sivo_discovery_url", " https://old.example.org/ "));
  EXPECT_EQ(pin_discovery_url(MapEnv{}, *db_, overrides), "https://old.example.org");
  EXPECT_EQ(overrides.get("SIVO_DISCOVERY_URL"), "https://old.example.org");
  EXPECT_EQ(db::get_setting(*db_, nullptr, kOwnerAccountId, "discovery_url"), "https://old.example.org");
}

}  // namespace
}  // namespace sivo::mesh
