// The mail and messaging tools through the executor: settings stored sealed and merged by the keys
// given, sends against HTTP stand-ins of the WhatsApp gateway and the Telegram Bot API, and no
// password or token in any answer, stored row or audit row.
#include "operator/tools/messaging_tools.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/testing/stub_http_server.h"
#include "core/testing/temp_dir.h"
#include "db/settings_store.h"
#include "db/statement.h"
#include "db/testing/db_fixtures.h"
#include "operator/tools/tool_executor.h"
#include "providers/provider_key_vault.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;

struct MessagingToolsStandIn {
  std::mutex mutex;
  int status = 200;
  std::string body = R"({"ok": true})";
  std::vector<sivo::testing::StubRequest> seen;
  sivo::testing::StubHttpServer server{
      [this](const sivo::testing::StubRequest& r, sivo::testing::StubConnection& c) {
        std::lock_guard lock(mutex);
        seen.push_back(r);
        c.send_response(status, "application/json", body);
      }};
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
};

struct MessagingToolsFixture : ::testing::Test {
  db::testing::TwoAccountDb accounts;
  sivo::testing::TempDir data;
  MapEnv env;
  ManualClock clock;
  ToolApprovals approvals;
  HttpClient http;
  ToolExecutorServices services{env, clock, accounts.db.get(), &approvals};
  std::shared_ptr<RunContext> run = make_run_context(accounts.owner.account_id, "set up my messaging");
  Result<providers::ProviderKeyVault> vault = providers::ProviderKeyVault::open(data.path());

  void SetUp() override {
    ASSERT_TRUE(vault);
    services.http = &http;
    services.outbound = OutboundPolicy{};
    services.seal_secret = [this](std::string_view clear) { return vault->seal(clear); };
    services.open_secret = [this](std::string_view sealed) -> std::optional<std::string> {
      auto opened = vault->unseal(sealed);
      return opened ? std::optional<std::string>(*opened) : std::nullopt;
    };
    // The person's standing "always allow" for sending, as the panel stores it.
    for (const char* kind :
         {"op_consent:send_data", "op_consent:configure_email", "op_consent:configure_whatsapp"}) {
      ASSERT_TRUE(
          db::upsert_setting(*accounts.db, &accounts.owner, accounts.owner.account_id, kind, "always"));
    }
  }
  std::string exec(const std::string& name, json args) {
    ToolExecution e{*run, "operator", std::nullopt};
    return execute_operator_tool(services, e, ToolCall{name, std::move(args)});
  }
  std::string stored() {
    return db::read_setting_row(*accounts.db, accounts.owner.account_id, "integrations_settings")
        .value_or("");
  }
  std::string audit_rows() {
    auto c = accounts.db->lock_database_connection();
    auto st = db::Statement::prepare(
        c.get(), "SELECT group_concat(args_summary || ' ' || result, '\n') FROM audit_log");
    if (!st || !st->step().value_or(false)) return {};
    return st->column_text(0);
  }
};

TEST_F(MessagingToolsFixture, ConfigureEmailStoresSealedAndMergesOnlyTheKeysGiven) {
  EXPECT_EQ(exec("send_email", {{"to", "a@b.c"}, {"subject", "s"}, {"body", "b"}}),
            "Error: email is not configured");
  EXPECT_EQ(exec("configure_email", {{"email_address", "me@example.org"}, {"password", "Pa55-word-xyz"}}),
            "Email settings saved. SMTP: (not set):587, IMAP: (not set):993, sender: me@example.org, default "
            "recipient set: false.");
  const json first = json::parse(stored());
  EXPECT_EQ(first["smtp_user"], "me@example.org");
  EXPECT_EQ(first["imap_user"], "me@example.org");
  EXPECT_TRUE(first["smtp_password"].get<std::string>().starts_with("enc:v1:"));
  EXPECT_EQ(stored().find("Pa55-word-xyz"), std::string::npos);

  // A later call naming only the host keeps the user and the password.
  EXPECT_EQ(exec("configure_email", {{"smtp_host", "127.0.0.1"}, {"smtp_port", 1}}),
            "Email settings saved. SMTP: 127.0.0.1:1, IMAP: (not set):993, sender: me@example.org, default "
            "recipient set: false.");
  const json second = json::parse(stored());
  EXPECT_EQ(second["smtp_user"], "me@example.org");
  EXPECT_EQ(second["smtp_password"], first["smtp_password"]);

  // Configured now: the send is tried (nothing listens on port 1), and its failure names no secret.
  const std::string failed =
      exec("send_email", {{"to", "you@example.org"}, {"subject", "hi"}, {"body", "b"}});
  EXPECT_TRUE(failed.starts_with("Error sending email: ")) << failed;
  EXPECT_EQ(failed.find("Pa55-word-xyz"), std::string::npos);
  EXPECT_EQ(audit_rows().find("Pa55-word-xyz"), std::string::npos) << audit_rows();
}

TEST_F(MessagingToolsFixture, TelegramAndWhatsAppAgainstStandIns) {
  MessagingToolsStandIn bot, gateway;
  env.set("SIVO_TELEGRAM_API_BASE", bot.origin());
  services.outbound->loopback_origins = {gateway.origin()};

  EXPECT_EQ(exec("telegram_send", {{"text", "hi"}}), "Error: Telegram is not configured");
  ASSERT_TRUE(db::upsert_setting(*accounts.db, &accounts.owner, accounts.owner.account_id,
                                 "integrations_settings",
                                 json{{"telegram_bot_token", "42:bot-secret-token"}}.dump()));
  EXPECT_EQ(exec("telegram_send", {{"text", "hi"}}), "Error: Telegram is not configured") << "no chat id yet";
  ASSERT_TRUE(db::upsert_setting(
      *accounts.db, &accounts.owner, accounts.owner.account_id, "integrations_settings",
      json{{"telegram_bot_token", *vault->seal("42:bot-secret-token")}, {"telegram_chat_id", "7"}}.dump()));
  EXPECT_EQ(exec("telegram_send", {{"text", "hi"}}), "Telegram message sent");
  EXPECT_EQ(bot.seen.back().target, "/bot42:bot-secret-token/sendMessage");
  bot.body = R"({"ok": false, "description": "Forbidden: 42:bot-secret-token was blocked"})";
  const std::string refused = exec("telegram_send", {{"text", "hi"}});
  EXPECT_TRUE(refused.starts_with("Error sending Telegram message: Telegram refused the message: Forbidden"))
      << refused;
  EXPECT_EQ(refused.find("bot-secret-token"), std::string::npos);

  EXPECT_EQ(exec("configure_whatsapp", {{"api_token", "wa-secret-token"}, {"api_url", gateway.origin()}}),
            "WhatsApp settings saved. Provider: whapi, URL: " + gateway.origin() +
                ", phone number ID set: false, verify token set: false, allowed phones set: false, "
                "auto-reply: false.");
  const json saved = json::parse(stored());
  EXPECT_EQ(saved["whapi_api_url"], gateway.origin());
  EXPECT_EQ(saved["telegram_chat_id"], "7") << "keys the call did not name stay";
  EXPECT_EQ(stored().find("wa-secret-token"), std::string::npos);

  EXPECT_EQ(exec("whatsapp_send", {{"to", "+4915"}, {"message", "hello"}}), "WhatsApp message sent to +4915");
  EXPECT_EQ(gateway.seen.back().header("authorization"), "Bearer wa-secret-token");
  gateway.status = 401;
  const std::string unauthorized = exec("whatsapp_send", {{"to", "+4915"}, {"message", "hello"}});
  EXPECT_TRUE(unauthorized.starts_with("Error sending WhatsApp message: ")) << unauthorized;
  EXPECT_EQ(unauthorized.find("wa-secret-token"), std::string::npos);

  // Naming only the phone number id keeps the stored provider and token.
  EXPECT_NE(exec("configure_whatsapp", {{"phone_number_id", "555"}}).find("phone number ID set: true"),
            std::string::npos);
  for (const char* secret : {"wa-secret-token", "bot-secret-token"}) {
    EXPECT_EQ(audit_rows().find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace sivo::operator_
