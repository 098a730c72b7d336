#include "server/organization_record.h"

#include <gtest/gtest.h>

namespace sivo::server {
namespace {

TEST(OrganizationRecord, DefaultsRolesAndMatching) {
  const nlohmann::json two_entries = {{"id", 7},
                                      {"name", "Acme"},
                                      {"members",
                                       {{{"username", "kim"}, {"role", "admin"}},
                                        {{"username", "kim"}, {"role", "viewer"}},
                                        {{"role", "guest"}}}}};
  // What the two-entry record reads as for a user of `role`.
  auto acme_as = [&two_entries](const char* role) {
    return nlohmann::json{{"id", 7},
                          {"member_count", 3},
                          {"members", two_entries["members"]},
                          {"name", "Acme"},
                          {"role", role},
                          {"slug", "organization"}};
  };
  struct Case {
    const char* name;
    nlohmann::json org;
    std::optional<std::string_view> user;
    nlohmann::json expected;
  } cases[] = {
      {"empty record",
       nlohmann::json::object(),
       "kim",
       {{"id", ""},
        {"member_count", 0},
        {"members", nlohmann::json::array()},
        {"name", "Organization"},
        {"role", "member"},
        {"slug", "organization"}}},
      {"first of two entries, numeric id kept", two_entries, "kim", acme_as("admin")},
      {"no user matches the entry without a name", two_entries, std::nullopt, acme_as("guest")},
      {"case matters", two_entries, "Kim", acme_as("member")},
      {"members not an array",
       {{"members", "x"}, {"slug", "s"}},
       "kim",
       {{"id", ""},
        {"member_count", 0},
        {"members", nlohmann::json::array()},
        {"name", "Organization"},
        {"role", "member"},
        {"slug", "s"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(organization_to_json(c.org, c.user), c.expected) << c.name;
}

}  // namespace
}  // namespace sivo::server
