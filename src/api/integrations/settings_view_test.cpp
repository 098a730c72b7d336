// How integration settings are answered and stored: credentials masked at every depth, a posted
// mask keeps the stored value, and other values replace the stored ones whole.
#include "api/integrations/settings_view.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace sivo::api::integrations_routes {
namespace {

using nlohmann::json;

TEST(SettingsView, MasksCredentialsAtEveryDepthAndInsideTheMcpDocument) {
  const json stored{
      {"telegram_bot_token", "123:abc"},
      {"smtp_password", ""},
      {"smtp_host", "mail.example"},
      {"nested", {{"apiKey", "k1"}, {"list", {{{"client_secret", "s1"}}}}}},
      {"mcp_config", dump_json(json{{"servers", {{{"name", "files"}, {"auth_token", "t9"}}}}})}};
  const json masked = mask_secrets(stored);
  EXPECT_EQ(masked["telegram_bot_token"], kMask);
  EXPECT_EQ(masked["smtp_password"], "") << "an empty credential is shown as it is";
  EXPECT_EQ(masked["smtp_host"], "mail.example");
  EXPECT_EQ(masked["nested"]["apiKey"], kMask);
  EXPECT_EQ(masked["nested"]["list"][0]["client_secret"], kMask);
  const std::string mcp = masked["mcp_config"].get<std::string>();
  EXPECT_EQ(mcp.find("t9"), std::string::npos) << mcp;
  EXPECT_NE(mcp.find("[REDACTED]"), std::string::npos) << mcp;
  EXPECT_NE(mcp.find("files"), std::string::npos) << mcp;
}

TEST(SettingsView, PostingTheMaskedViewBackKeepsEveryCredential) {
  const json stored{{"telegram_bot_token", "123:abc"},
                    {"smtp_host", "old.example"},
                    {"nested", {{"token", "deep"}, {"other", 1}}},
                    {"mcp_config", dump_json(json{{"auth_token", "t9"}, {"url", "u"}})}};
  json posted = mask_secrets(stored);
  posted["smtp_host"] = "new.example";
  const json merged = merge_posted_settings(stored, posted);
  EXPECT_EQ(merged["telegram_bot_token"], "123:abc");
  EXPECT_EQ(merged["smtp_host"], "new.example");
  EXPECT_EQ(merged["nested"]["token"], "deep");
  EXPECT_EQ(parse_json(merged["mcp_config"].get<std::string>()).value()["auth_token"], "t9");
  // An empty text clears a credential; a nested object replaces the stored one whole.
  const json cleared =
      merge_posted_settings(stored, json{{"telegram_bot_token", ""}, {"nested", {{"other", 2}}}});
  EXPECT_EQ(cleared["telegram_bot_token"], "");
  EXPECT_EQ(cleared["nested"], (json{{"other", 2}}));
  // A mask posted where nothing was stored is never kept as a credential.
  EXPECT_FALSE(merge_posted_settings(json::object(), json{{"github_token", kMask}}).contains("github_token"));
  // A body that is not an object changes nothing.
  EXPECT_EQ(merge_posted_settings(stored, json::array({1, 2})), stored);
}

}  // namespace
}  // namespace sivo::api::integrations_routes
