// The mail configuration read from the integration settings, the composed mail, and the sends that
// are refused before any connection.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "integrations/integration_settings.h"
#include "integrations/mail_send.h"

namespace sivo::integrations {
namespace {

using nlohmann::json;

TEST(EmailConfig, FieldsFromTheirFirstKeys) {
  struct Case {
    const char* name;
    const char* settings;
    const char* user;
    const char* password;
    int64_t smtp_port;
    const char* from;
    bool complete;
  };
  const Case cases[] = {
      {"nothing", "{}", "", "", 587, "", false},
      {"smtp keys",
       R"({"smtp_host":" mail.example ","smtp_user":" me ","smtp_password":"pw","smtp_port":465})", "me",
       "pw", 465, "", true},
      {"fallback keys",
       R"({"smtp_host":"h","smtp_username":"u2","email_from":"u3","password":"p","smtp_port":2525,"from_addr":"f@x"})",
       "u2", "p", 2525, "f@x", true},
      {"a port written as text is no port",
       R"({"smtp_host":"h","smtp_user":"u","smtp_password":"p","smtp_port":"2525"})", "u", "p", 587, "", true},
      {"port zero is a port", R"({"smtp_host":"h","smtp_user":"u","smtp_password":"p","smtp_port":0})", "u",
       "p", 0, "", true},
      {"a blank first key decides: no later key is read",
       R"({"smtp_host":"h","smtp_user":"  ","smtp_username":"u2","smtp_password":"p"})", "", "p", 587, "",
       false},
      {"a first key that is no text is empty",
       R"({"smtp_host":"h","smtp_user":7,"smtp_username":"u2","smtp_password":"p"})", "", "p", 587, "", false},
      {"email_from as the user",
       R"({"imap_host":"h","email_from":"u3","password":"p","email_from_addr":"a@b"})", "u3", "p", 587, "a@b",
       true},
      {"no password", R"({"smtp_host":"h","smtp_user":"u"})", "u", "", 587, "", false},
      {"no host", R"({"smtp_user":"u","smtp_password":"p"})", "u", "p", 587, "", false},
      {"bad port", R"({"smtp_host":"h","smtp_user":"u","smtp_password":"p","smtp_port":"99999"})", "u", "p",
       587, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EmailConfig config = read_email_config(json::parse(c.settings));
    EXPECT_EQ(config.smtp_user, c.user);
    EXPECT_EQ(config.smtp_password, c.password);
    EXPECT_EQ(config.smtp_port, c.smtp_port);
    EXPECT_EQ(config.from_addr, c.from);
    EXPECT_EQ(config.complete, c.complete);
  }
  EXPECT_EQ(read_email_config(json::parse(R"({"smtp_host":" h "})")).smtp_host, "h");
}

// Every reader takes the first of a setting's keys that is present, whatever it holds.
TEST(IntegrationSettings, TheFirstPresentKeyDecides) {
  const json telegram = json::parse(R"({"telegram_bot_token":" ","bot_token":"t","chat_id":"c"})");
  EXPECT_FALSE(read_telegram_config(telegram).enabled);
  EXPECT_TRUE(read_telegram_config(json::parse(R"({"bot_token":" t ","chat_id":"c"})")).enabled);
  const WhatsAppConfig whatsapp =
      read_whatsapp_config(json::parse(R"({"whatsapp_api_url":null,"api_url":"http://g","api_token":"k"})"));
  EXPECT_EQ(whatsapp.api_url, "");
  EXPECT_FALSE(whatsapp.enabled);
  const SmartHomeConfig home = read_smart_home_config(
      json::parse(R"({"homeassistant_url":"","ha_url":"http://ha","ha_token":"t","mqtt_port":"1884"})"));
  EXPECT_EQ(home.ha_url, "");
  EXPECT_EQ(home.mqtt_port, 1883);
  EXPECT_FALSE(home.enabled);
  EXPECT_TRUE(read_smart_home_config(json::parse(R"({"mqtt_broker":"b","mqtt_port":0})")).enabled);
  EXPECT_EQ(read_smart_home_config(json::parse(R"({"mqtt_port":70000})")).mqtt_port, 1883);
}

TEST(PlainMail, HeadersThenBodyWithCrlfLineEnds) {
  EXPECT_EQ(compose_plain_mail("a@x", "b@y", "Hi", "line one\nline two\r\nend",
                               "Fri, 18 Dec 2026 00:00:00 +0000", "<id1@x>"),
            "Date: Fri, 18 Dec 2026 00:00:00 +0000\r\nMessage-ID: <id1@x>\r\nFrom: <a@x>\r\nTo: "
            "<b@y>\r\nSubject: Hi\r\n"
            "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: "
            "8bit\r\n\r\n"
            "line one\r\nline two\r\nend\r\n");
  const std::string encoded = compose_plain_mail("a@x", "b@y", "Grüße", "x", "d", "<i@x>");
  EXPECT_NE(encoded.find("Subject: =?UTF-8?B?R3LDvMOfZQ==?=\r\n"), std::string::npos) << encoded;
}

TEST(MailSend, RefusedBeforeAnyConnection) {
  EmailConfig ready;
  ready.smtp_host = "127.0.0.1";
  ready.smtp_port = 1;  // nothing may be contacted in this test
  ready.smtp_user = "me@example.org";
  ready.smtp_password = "secret";
  ready.complete = true;
  EmailConfig no_host = ready;
  no_host.smtp_host.clear();
  no_host.imap_host = "imap.example.org";
  EmailConfig off = ready;
  off.complete = false;
  EmailConfig bad_from = ready;
  bad_from.from_addr = "me@example.org\r\nBcc: x@evil";
  struct Case {
    const char* name;
    const EmailConfig* config;
    const char* to;
    const char* subject;
    const char* error;
  };
  const char* kBreak = "a line break is not allowed in the recipient, the subject or the sender";
  const Case cases[] = {
      {"not enabled", &off, "to@x", "s", "Email not enabled"},
      {"no smtp host", &no_host, "to@x", "s", "SMTP host is not configured"},
      {"CR in the recipient", &ready, "to@x\rBcc: y@z", "s", kBreak},
      {"LF in the recipient", &ready, "to@x\nBcc: y@z", "s", kBreak},
      {"LF in the subject", &ready, "to@x", "s\nBcc: y@z", kBreak},
      {"CRLF in the sender", &bad_from, "to@x", "s", kBreak},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status sent = run_send_email_tool(*c.config, c.to, c.subject, "body", SystemClock::instance());
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().message, c.error);
  }
  // A refused connection is reported as the send's failure, without the password.
  const Status unreachable = run_send_email_tool(ready, "to@x", "s", "body", SystemClock::instance());
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_TRUE(unreachable.error().message.starts_with("SMTP send failed: ")) << unreachable.error().message;
  EXPECT_EQ(unreachable.error().message.find("secret"), std::string::npos);
}

TEST(MailSend, CredentialsAreMaskedPasswordFirstAndIdsNameTheSendersDomain) {
  EmailConfig config;
  config.smtp_user = "anna.secret@example.org";
  config.smtp_password = "secret";
  // The password inside the user name is masked first, so the user name no longer matches whole.
  EXPECT_EQ(redact_email_credentials("login anna.secret@example.org/secret failed", config),
            "login anna.[redacted]@example.org/[redacted] failed");
  config.smtp_password.clear();
  EXPECT_EQ(redact_email_credentials("user anna.secret@example.org twice anna.secret@example.org", config),
            "user [redacted] twice [redacted]");
  EXPECT_EQ(redact_email_credentials("nothing to hide", EmailConfig{}), "nothing to hide");

  const std::string id = new_message_id("me@mail.example.org");
  EXPECT_EQ(id.size(), 1 + 32 + std::string("@mail.example.org>").size()) << id;
  EXPECT_TRUE(id.starts_with("<") && id.ends_with("@mail.example.org>")) << id;
  EXPECT_NE(new_message_id("me@mail.example.org"), id) << "each mail gets its own";
  EXPECT_TRUE(new_message_id("no-domain").ends_with("@sivora.local>"));
  EXPECT_TRUE(new_message_id("me@").ends_with("@sivora.local>"));
}

}  // namespace
}  // namespace sivo::integrations
