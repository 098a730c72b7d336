#include "api/accounts/organizations.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sivo::api::accounts {
namespace {

using nlohmann::json;

TEST(OrganizationRecords, SlugsKeepAsciiLettersAndDigitsJoinedByOneHyphen) {
  const struct {
    std::string_view name;
    std::string_view slug;
  } kCases[] = {
      {"Ümlaut & Co", "mlaut-co"},
      {"  Acme  Labs!", "acme-labs"},
      {"Organization", "organization"},
      {"R2-D2 -- Unit", "r2-d2-unit"},
      {"  !!  ", ""},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(org_slug(c.name), c.slug) << c.name;
}

TEST(OrganizationRecords, IdsMatchAsStringsOrIntegersWithoutLeadingZeros) {
  EXPECT_TRUE(org_id_matches(json{{"id", 2}}, "2"));
  EXPECT_TRUE(org_id_matches(json{{"id", "2"}}, "2"));
  EXPECT_TRUE(org_id_matches(json{{"id", "abc"}}, "abc"));
  EXPECT_FALSE(org_id_matches(json{{"id", 2}}, "02"));
  EXPECT_FALSE(org_id_matches(json{{"id", 2.0}}, "2"));
  EXPECT_FALSE(org_id_matches(json{{"name", "x"}}, ""));
  EXPECT_FALSE(org_id_matches(json("2"), "2"));
}

TEST(OrganizationRecords, AFreshIdNeverRepeatsOneStillInTheList) {
  EXPECT_EQ(next_org_id(json::array()), 1);
  EXPECT_EQ(next_org_id(json::array({{{"id", 1}}, {{"id", 2}}})), 3);
  // Of ids 1, 2, 3 the second was deleted: the count plus one (3) is taken.
  EXPECT_EQ(next_org_id(json::array({{{"id", 1}}, {{"id", 3}}})), 4);
  EXPECT_EQ(next_org_id(json::array({{{"id", "7"}}, {{"id", "2"}}})), 3);
  EXPECT_EQ(next_org_id(json::array({{{"id", "3"}}, {{"id", "9"}}})), 10);
  EXPECT_EQ(next_org_id(json::array({{{"id", "x"}}, 5})), 3);
}

TEST(OrganizationRecords, InviteCodesCarryTheIdTheSecondsModuloOneHundredThousandAndTheSecret) {
  EXPECT_EQ(org_invite_code("3", 1'700'001'234, "9f0c"), "INV-3-1234-9f0c");
  EXPECT_EQ(org_invite_code("07", 99'999, "ab"), "INV-07-99999-ab");
}

TEST(OrganizationRecords, RolesComeFromTheFirstMemberOfThatAccount) {
  const json org = {{"members", json::array({{{"user_id", 2}, {"username", "ana"}, {"role", 5}},
                                             {{"user_id", 2}, {"username", "ana"}, {"role", "owner"}},
                                             {{"user_id", 3}, {"username", "ben"}, {"role", "admin"}},
                                             {{"user_id", 4}, {"username", "cy"}, {"role", "member"}},
                                             {{"user_id", "5"}, {"username", "dee"}, {"role", "owner"}},
                                             {{"username", "eve"}, {"role", "owner"}}})}};
  EXPECT_EQ(org_member_role(org, 2), std::nullopt);
  EXPECT_FALSE(is_org_admin(org, 2));
  EXPECT_TRUE(is_org_admin(org, 3));
  EXPECT_FALSE(is_org_admin(org, 4));
  EXPECT_EQ(org_member_role(org, 4), "member");
  EXPECT_EQ(org_member_role(org, 5), std::nullopt) << "an id that is text names nobody";
  EXPECT_EQ(org_member_role(org, 1), std::nullopt) << "a name without an account names nobody";
  EXPECT_EQ(org_member_role(json{{"members", "ben"}}, 3), std::nullopt);
}

TEST(OrganizationRecords, CompletingABrainFillsOnlyWhatIsMissingOrMistyped) {
  json bare = {{"id", 1}};
  ensure_org_brain(bare);
  EXPECT_EQ(bare["brain"]["settings"], default_brain_settings());
  for (const char* list : {"machines", "subaccounts", "connectors", "memory", "locks", "security_events"})
    EXPECT_EQ(bare["brain"][list], json::array()) << list;

  json partial = {
      {"brain", {{"settings", {{"enabled", true}}}, {"memory", json::array({1})}, {"locks", "x"}}}};
  ensure_org_brain(partial);
  EXPECT_EQ(partial["brain"]["settings"], (json{{"enabled", true}}));
  EXPECT_EQ(partial["brain"]["memory"], json::array({1}));
  EXPECT_EQ(partial["brain"]["locks"], json::array());
}

TEST(OrganizationRecords, TheFiveHundredAndFirstSecurityEventPushesOutTheOldest) {
  json org = {{"id", 1}};
  const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  for (int i = 0; i < 501; ++i)
    append_org_security_event(
        org, {"connector_registered", "info", "connector", std::to_string(i), json::object()}, 1,
        start + std::chrono::milliseconds(i));
  const auto& events = org["brain"]["security_events"];
  ASSERT_EQ(events.size(), kOrgSecurityEventLimit);
  EXPECT_EQ(events.front()["subject_id"], "1");
  EXPECT_EQ(events.back()["subject_id"], "500");
  EXPECT_EQ(events.back()["id"], "sec_1700000000500");
  EXPECT_EQ(events.back()["created_at"], "2023-11-14T22:13:20Z");
}

TEST(OrganizationRecords, OnlyActiveLocksWithAnIntegerExpiryAheadAreInForce) {
  constexpr int64_t kNow = 1'000;
  const struct {
    json lock;
    bool in_force;
  } kCases[] = {
      {{{"expires_at_epoch", 1'001}}, true},
      {{{"expires_at_epoch", 1'001}, {"status", "active"}}, true},
      {{{"expires_at_epoch", 1'001}, {"status", 3}}, true},
      {{{"expires_at_epoch", 1'000}}, false},
      {{{"expires_at_epoch", 1'001}, {"status", "released"}}, false},
      {{{"expires_at_epoch", -5}}, false},
      {{{"expires_at_epoch", 12.5}}, false},
      {{{"expires_at_epoch", "99999999999"}}, false},
      {{{"status", "active"}}, false},
  };
  for (const auto& c : kCases) EXPECT_EQ(org_lock_in_force(c.lock, kNow), c.in_force) << c.lock;
}

TEST(OrganizationRecords, MembersSeeCompanyMemoryAndTheirOwnAdministratorsSeeAll) {
  const json company = {{"visibility", "company"}, {"user_id", 9}};
  const json own_private = {{"visibility", "private"}, {"user_id", 4}};
  const json others_team = {{"visibility", "team"}, {"user_id", 9}};
  const json text_user = {{"visibility", "private"}, {"user_id", "4"}};
  EXPECT_TRUE(org_memory_visible(company, false, 4));
  EXPECT_TRUE(org_memory_visible(own_private, false, 4));
  EXPECT_FALSE(org_memory_visible(others_team, false, 4));
  EXPECT_FALSE(org_memory_visible(text_user, false, 4));
  EXPECT_TRUE(org_memory_visible(others_team, true, 4));
}

}  // namespace
}  // namespace sivo::api::accounts
