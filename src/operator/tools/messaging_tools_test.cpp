// The mail and messaging tools through the executor: settings stored sealed and merged by the keys
// given, sends against HTTP stand-ins of the WhatsApp gateway and the Telegram Bot API, and no
// password or token in any answer, stored row or audit row.
#include "core/testing/installed.h"
#include "core/testing/source_paths.h"
#include "operator/tools/messaging_tools.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "core/child_process.h"
#include "core/process.h"
#include "core/testing/local_probes.h"
#include "core/testing/stub_http_server.h"
#include "core/testing/temp_dir.h"
#include "db/settings_store.h"
#include "db/statement.h"
#include "db/testing/db_fixtures.h"
#include "operator/testing/tool_run_kit.h"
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

// The node's key vault as the messaging tools reach it: a real provider key vault in the test's
// folder.
struct MessagingVaultNode : ToolNode {
  providers::ProviderKeyVault& vault;
  explicit MessagingVaultNode(providers::ProviderKeyVault& v) : vault(v) {}
  Result<std::string> seal_secret(std::string_view clear) override { return vault.seal(clear); }
  std::optional<std::string> open_secret(std::string_view sealed) override {
    auto opened = vault.unseal(sealed);
    return opened ? std::optional<std::string>(*opened) : std::nullopt;
  }
};

struct MessagingToolsFixture : ::testing::Test, operator_::testing::ToolRunKit {
  MessagingToolsFixture() : ToolRunKit("set up my messaging") {}
  sivo::testing::TempDir data;
  HttpClient http;
  Result<providers::ProviderKeyVault> vault = providers::ProviderKeyVault::open(data.path());

  void SetUp() override {
    ASSERT_TRUE(vault);
    services.http = &http;
    services.outbound = OutboundPolicy{};
    services.node = std::make_shared<MessagingVaultNode>(*vault);
    // The person's standing "always allow" for sending, as the panel stores it.
    for (const char* kind :
         {"op_consent:send_data", "op_consent:configure_email", "op_consent:configure_whatsapp"}) {
      ASSERT_TRUE(
          db::upsert_setting(*accounts.db, &accounts.owner, accounts.owner.account_id, kind, "always"));
    }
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

// A node whose integration settings the settings page writes too: while a configure call seals
// what it stores, another thread cannot take the settings' write lock.
struct SharedSettingsNode : MessagingVaultNode {
  using MessagingVaultNode::MessagingVaultNode;
  std::mutex writes;
  std::vector<bool> taken_elsewhere;
  std::mutex* integration_settings_writes() override { return &writes; }
  Result<std::string> seal_secret(std::string_view clear) override {
    bool taken = false;
    std::thread other([&] {
      taken = writes.try_lock();
      if (taken) writes.unlock();
    });
    other.join();
    taken_elsewhere.push_back(taken);
    return MessagingVaultNode::seal_secret(clear);
  }
};

TEST_F(MessagingToolsFixture, ConfigureCallsHoldTheSettingsWriteLockFromReadToWrite) {
  auto node = std::make_shared<SharedSettingsNode>(*vault);
  services.node = node;
  EXPECT_TRUE(exec("configure_email", {{"email_address", "me@example.org"}, {"password", "Pa55-word-xyz"}})
                  .starts_with("Email settings saved."));
  EXPECT_TRUE(exec("configure_whatsapp", {{"api_token", "tok-123456"}}).starts_with("WhatsApp settings saved."));
  ASSERT_FALSE(node->taken_elsewhere.empty());
  for (const bool taken : node->taken_elsewhere) EXPECT_FALSE(taken) << "the write lock was free mid-change";
  // Released once the settings are written: the settings page can save again.
  ASSERT_TRUE(node->writes.try_lock());
  node->writes.unlock();
}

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

// The mail goes out through the configured account, its password opened from the vault, to a
// loopback mail sink (Debian's python3 smtpd) that records what it received.
TEST_F(MessagingToolsFixture, SendEmailReachesAMailSink) {
  const uint16_t port = sivo::testing::free_loopback_port();
  const std::filesystem::path received = data.path() / "received.jsonl";
  ChildSpec spec;
  spec.program = find_program("python3").value_or("/usr/bin/python3");
  spec.args = {"-W", "ignore", std::string(SIVO_SOURCE_DIR) + "/tests/e2e/smtp_sink.py", std::to_string(port),
               received.string()};
  spec.pipe_stdio = true;
  auto sink = ChildProcess::spawn(spec);
  ASSERT_TRUE(sink) << sink.error().message;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!sivo::testing::loopback_port_listening(port)) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the mail sink did not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(exec("configure_email", {{"smtp_host", "127.0.0.1"},
                                     {"smtp_port", port},
                                     {"email_address", "me@example.org"},
                                     {"password", "Sink-Pa55-xyz"}})
                .find("Email settings saved. SMTP: 127.0.0.1:"),
            std::string::npos);
  EXPECT_EQ(
      exec("send_email", {{"to", "you@example.org"}, {"subject", "Weekly note"}, {"body", "All good."}}),
      "Email sent to you@example.org");
  std::ifstream in(received);
  const std::string mail((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(mail.find("Subject: Weekly note"), std::string::npos) << mail;
  EXPECT_NE(mail.find("you@example.org"), std::string::npos);
  EXPECT_EQ(mail.find("Sink-Pa55-xyz"), std::string::npos);
  EXPECT_EQ(stored().find("Sink-Pa55-xyz"), std::string::npos);
}

TEST_F(MessagingToolsFixture, ConfigureWhatsAppChoosesTheProvider) {
  env.set("SIVO_WHAPI_API_URL", "https://gateway.example/v1");
  EXPECT_EQ(exec("configure_whatsapp", {{"api_token", "wa-token-only"}}),
            "WhatsApp settings saved. Provider: whapi, URL: https://gateway.example/v1, phone number ID set: "
            "false, "
            "verify token set: false, allowed phones set: false, auto-reply: false.");
  const json saved = json::parse(stored());
  EXPECT_EQ(saved["whapi_api_url"], "https://gateway.example/v1");
  EXPECT_TRUE(saved["whapi_api_token"].get<std::string>().starts_with("enc:v1:"));
  EXPECT_EQ(stored().find("wa-token-only"), std::string::npos);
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

  // Naming only the phone number id keeps the stored provider, address and token.
  EXPECT_NE(exec("configure_whatsapp", {{"phone_number_id", "555"}}).find("phone number ID set: true"),
            std::string::npos);
  for (const char* secret : {"wa-secret-token", "bot-secret-token"}) {
    EXPECT_EQ(audit_rows().find(secret), std::string::npos) << secret;
  }
}

// A mail server that takes mail only over TLS, with a certificate of a CA made for the test: the
// send fails until the node's CA setting names that CA, and succeeds then, checks left on.
TEST_F(MessagingToolsFixture, SendEmailOverStarttlsTrustsOnlyTheConfiguredCa) {
  const std::filesystem::path python = "/usr/bin/python3";  // Debian's, with python3-aiosmtpd
  ProcessSpec probe;
  probe.program = python;
  probe.args = {"-c", "import aiosmtpd"};
  const auto found = run_process(probe);
  SIVO_SKIP_UNLESS_INSTALLED(found && found->exit_code == 0) << "python3-aiosmtpd is not installed";
  const std::string script = std::string(SIVO_SOURCE_DIR) + "/tests/e2e/smtp_tls_sink.py";
  ProcessSpec certs;
  certs.program = python;
  certs.args = {script, "certs", data.path().string()};
  const auto made = run_process(certs);
  ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error().message);
  const std::filesystem::path port_file = data.path() / "tls.port", outbox = data.path() / "tls-outbox.jsonl";
  ChildSpec spec;
  spec.program = python;
  spec.args = {script, "serve", "starttls", data.path().string(), outbox.string(), port_file.string()};
  auto server = ChildProcess::spawn(spec);
  ASSERT_TRUE(server) << server.error().message;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(port_file)) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the mail server did not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string port = sivo::testing::read_file(port_file);
  EXPECT_NE(exec("configure_email", {{"smtp_host", "localhost"},
                                     {"smtp_port", std::stoi(port)},
                                     {"email_address", "me@example.org"},
                                     {"password", "pw-s3cret"}})
                .find("Email settings saved. SMTP: localhost:" + port),
            std::string::npos);
  const json mail = {{"to", "you@example.net"}, {"subject", "Over TLS"}, {"body", "Sealed."}};
  const std::string untrusted = exec("send_email", mail);
  EXPECT_TRUE(untrusted.starts_with("Error sending email: SMTP send failed: ")) << untrusted;
  EXPECT_EQ(untrusted.find("pw-s3cret"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(outbox)) << "nothing went out over an unchecked connection";

  env.set("SIVO_SMTP_CA_FILE", (data.path() / "ca.pem").string());
  EXPECT_EQ(exec("send_email", mail), "Email sent to you@example.net");
  const std::string received = sivo::testing::read_file(outbox);
  EXPECT_NE(received.find("Subject: Over TLS"), std::string::npos) << received;
  EXPECT_EQ(received.find("pw-s3cret"), std::string::npos);
  EXPECT_EQ(audit_rows().find("pw-s3cret"), std::string::npos);
}

}  // namespace
}  // namespace sivo::operator_
