// The connection routes over a real database and socket, and the readiness rule of each platform
// against a table environment.
#include "api/accounts/connection_routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/accounts/testing/accounts_route_server.h"
#include "db/settings_store.h"

namespace sivo::api::accounts {
namespace {

using nlohmann::json;

TEST(ConnectionReadiness, EachPlatformLooksAtItsVariableAndEmailAtAHost) {
  const MapEnv env{{"MAIL_PASS", "secret-mail"}, {"BLANK", "  "}, {"GH", "ghp_x"}};
  const struct {
    json record;
    bool ready;
    std::string message;
  } kCases[] = {
      {{{"platform", "email"}, {"credential_key", "MAIL_PASS"}, {"config", {{"smtp_host", "mx"}}}},
       true,
       "Email connection looks ready"},
      {{{"platform", "email"}, {"credential_key", "MAIL_PASS"}, {"config", {{"imap_host", " "}}}},
       false,
       "Missing IMAP/SMTP host configuration"},
      {{{"platform", "email"}, {"credential_key", "BLANK"}, {"config", {{"smtp_host", "mx"}}}},
       false,
       "Missing email credential env var"},
      {{{"platform", "github"}, {"credential_key", " GH "}}, true, "GitHub connection looks ready"},
      {{{"platform", "telegram"}, {"credential_key", "NOPE"}}, false, "Missing Telegram bot token env var"},
      {{{"platform", "whatsapp"}}, false, "Missing WhatsApp credential env var"},
      {{{"platform", "linkedin"}}, false, "Missing linkedin credential env var"},
      {{{"platform", "twitter"}, {"credential_key", "GH"}}, true, "twitter connection looks ready"},
      {{{"platform", "Email"}, {"credential_key", "NOPE"}}, true, "Connection configured"},
      {{{"platform", 5}}, false, "Add a credential env var or config first"},
  };
  for (const auto& c : kCases) {
    const auto readiness = connection_readiness(c.record, env);
    EXPECT_EQ(readiness.ready, c.ready) << c.record;
    EXPECT_EQ(readiness.message, c.message) << c.record;
  }
}

class ConnectionRoutesTest : public ::testing::Test, protected testing::AccountsRouteServer {};

TEST_F(ConnectionRoutesTest, CreateEditTestAndDelete) {
  EXPECT_EQ(call("GET", "/api/connections").second, (json{{"connections", json::array()}}));
  EXPECT_EQ(call("POST", "/api/connections", {{"platform", "  "}}).second,
            (json{{"error", "platform required"}, {"ok", false}}));
  auto made = call("POST", "/api/connections", {{"platform", " Email "}, {"is_sivo_own", "yes"}}).second;
  EXPECT_EQ(made["connection"], (json{{"account_name", "Unnamed"},
                                      {"config", json::object()},
                                      {"created_at", f.now()},
                                      {"credential_key", ""},
                                      {"id", 1},
                                      {"is_sivo_own", false},
                                      {"last_error", nullptr},
                                      {"last_used", nullptr},
                                      {"permissions", json::object()},
                                      {"platform", "email"},
                                      {"status", "needs_config"},
                                      {"updated_at", f.now()}}));
  call("POST", "/api/connections", {{"platform", "custom"}});
  EXPECT_EQ(call("DELETE", "/api/connections/1").second, (json{{"ok", true}}));
  EXPECT_EQ(call("DELETE", "/api/connections/1").second, (json{{"ok", false}}));
  EXPECT_EQ(call("POST", "/api/connections", {{"platform", "github"}}).second["connection"]["id"], 3);

  // An edit stores what it is given as given; the test then treats "Email" as a custom service.
  auto edited = call("PUT", "/api/connections/2",
                     {{"platform", "Email"}, {"config", nullptr}, {"credential_key", "X"}});
  EXPECT_EQ(edited.second["connection"]["platform"], "Email");
  EXPECT_EQ(edited.second["connection"]["config"], nullptr);
  auto tested = call("POST", "/api/connections/2/test").second;
  EXPECT_EQ(tested["message"], "Connection configured");
  EXPECT_EQ(tested["connection"]["status"], "connected");
  auto failed = call("POST", "/api/connections/3/test").second;
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["connection"]["last_error"], "Missing GitHub token env var");
  EXPECT_EQ(call("PUT", "/api/connections/3/permissions", {{"permissions", {{"read", true}}}})
                .second["connection"]["permissions"],
            (json{{"read", true}}));
  EXPECT_EQ(call("PUT", "/api/connections/03", json::object()),
            (std::pair{404, json{{"error", "connection not found"}, {"ok", false}}}));
  EXPECT_EQ(call("POST", "/api/connections/9/test"),
            (std::pair{404, json{{"message", "connection not found"}, {"ok", false}}}));
  EXPECT_EQ(call("GET", "/api/connections", nullptr, "").first, 401);
}

TEST_F(ConnectionRoutesTest, StoredRecordsShowWithDefaultsAndStringIds) {
  ASSERT_TRUE(db::upsert_setting(f.db(), nullptr, 1, "connections",
                                 R"([{}, {"id": "abc", "platform": "x"}, {"id": 7}])")
                  .has_value());
  const auto list = call("GET", "/api/connections").second["connections"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], 0);
  EXPECT_EQ(list[0]["platform"], "custom");
  EXPECT_EQ(list[0]["account_name"], "Unnamed");
  EXPECT_EQ(
      call("PUT", "/api/connections/abc", {{"account_name", "Shop"}}).second["connection"]["account_name"],
      "Shop");
  EXPECT_EQ(call("POST", "/api/connections", {{"platform", "x"}}).second["connection"]["id"], 8);

  // A delete takes every record of that id, the number and the text alike, and keeps the rest in order.
  ASSERT_TRUE(db::upsert_setting(f.db(), nullptr, 1, "connections",
                                 R"([{"id": 5}, {"id": 6}, {"id": "5"}, {"id": 7}])")
                  .has_value());
  EXPECT_EQ(call("DELETE", "/api/connections/5").second, (json{{"ok", true}}));
  const auto kept = call("GET", "/api/connections").second["connections"];
  ASSERT_EQ(kept.size(), 2u) << kept;
  EXPECT_EQ(kept[0]["id"], 6);
  EXPECT_EQ(kept[1]["id"], 7);
}

}  // namespace
}  // namespace sivo::api::accounts
