#include "server/auth/account_profiles.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/settings_store.h"
#include "server/testing/server_fixtures.h"

namespace sivo::server::auth {
namespace {

class AccountProfiles : public ::testing::Test {
 protected:
  server::testing::TempDir dir;
  std::shared_ptr<db::Database> db = server::testing::open_db(dir.file("sivora.db"));

  void store_profiles(std::string_view text, const RequestContext* ctx = nullptr) {
    ASSERT_TRUE(db::upsert_setting(*db, ctx, kOwnerAccountId, kAccountProfilesKey, text).has_value());
  }
};

TEST_F(AccountProfiles, UserWithoutProfileIsShownAsSubAccount) {
  const nlohmann::json kim = {{"id", 5}, {"username", "kim"}};
  EXPECT_EQ(
      user_to_json(*db, nullptr, kim),
      (nlohmann::json{{"account_type", "sub"}, {"display_name", "kim"}, {"id", 5}, {"username", "kim"}}));

  struct Case {
    const char* name;
    nlohmann::json user;
    nlohmann::json expected;
  } odd[] = {
      {"not an object", nlohmann::json::array({1}), {{"account_type", "sub"}, {"display_name", ""}}},
      {"name not text",
       {{"id", 5}, {"username", 9}},
       {{"account_type", "sub"}, {"display_name", ""}, {"id", 5}, {"username", 9}}},
  };
  for (const auto& c : odd) EXPECT_EQ(user_to_json(*db, nullptr, c.user), c.expected) << c.name;
}

TEST_F(AccountProfiles, StoredProfileIsLaidOverTheUser) {
  store_profiles(R"({"5":{"display_name":"Kim L.","permissions":{"chat":true}},"6":"plain","x":1})");
  const nlohmann::json shown =
      user_to_json(*db, nullptr, {{"id", 5}, {"username", "kim"}, {"added_at", "t"}});
  EXPECT_EQ(shown, (nlohmann::json{{"added_at", "t"},
                                   {"display_name", "Kim L."},
                                   {"id", 5},
                                   {"permissions", {{"chat", true}}},
                                   {"username", "kim"}}))
      << "a profile with a display name adds no account type";

  EXPECT_EQ(account_profile_for(*db, nullptr, 6), "plain")
      << "a value that is not an object comes back as it is";
  EXPECT_EQ(account_profile_for(*db, nullptr, 7), nlohmann::json::object());
  // An id that is not an integer looks up user 0.
  EXPECT_EQ(user_to_json(*db, nullptr, {{"id", "5"}, {"username", "kim"}})["display_name"], "kim");
}

TEST_F(AccountProfiles, ProfilesBelongToTheCurrentAccount) {
  RequestContext other;
  other.account_id = 9;
  store_profiles(R"({"5":{"display_name":"Kim for nine"}})", &other);
  EXPECT_EQ(load_account_profiles(*db, nullptr), nlohmann::json::object());
  EXPECT_EQ(user_to_json(*db, &other, {{"id", 5}, {"username", "kim"}})["display_name"], "Kim for nine");
  EXPECT_EQ(user_to_json(*db, nullptr, {{"id", 5}, {"username", "kim"}})["display_name"], "kim");
}

}  // namespace
}  // namespace sivo::server::auth
