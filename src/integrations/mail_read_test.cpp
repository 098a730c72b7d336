// The parts of the IMAP reader that read a server's text: the SEARCH numbers and header values.
// The session itself runs against a real IMAP server in tests/e2e.
#include <gtest/gtest.h>

#include "integrations/mail_read.h"
#include "integrations/mail_send.h"

namespace sivo::integrations {
namespace {

TEST(ImapSearchNumbers, KeepsTheServersNumbersInOrderAndDropsWhatIsNotANumber) {
  struct Case {
    const char* reply;
    std::vector<std::string> numbers;
  } cases[] = {
      {"* SEARCH 2 15 7\r\ns3 OK Search completed.\r\n", {"2", "15", "7"}},
      {"* search (4) 12)\r\n", {"4", "12"}},
      {"* SEARCH 0 3 0\r\n", {"3"}},
      {"* SEARCH\r\n", {}},
      {"* SEARCH 1a2 5 x9y7 (8)\r\n", {"5", "8"}},
      {"* OK [UIDVALIDITY 1] Ok\r\n* 3 EXISTS\r\n", {}},
      {"* SEARCH 4\n* SEARCH 9\n", {"4", "9"}},
  };
  for (const Case& c : cases) EXPECT_EQ(imap_search_numbers(c.reply), c.numbers) << c.reply;
}

TEST(MailHeaderValue, ReadsOneFieldInAnyCaseWithFoldedLinesJoined) {
  const std::string headers =
      "From: Ann <ann@example.org>\r\n"
      "SUBJECT: Quarterly\r\n"
      "\tfigures  \r\n"
      "Date: Tue, 29 Dec 2026 10:00:00 +0000\r\n"
      "X-Subject: not this one\r\n"
      "\r\n";
  struct Case {
    const char* name;
    const char* value;
  } cases[] = {
      {"From", "Ann <ann@example.org>"},
      {"subject", "Quarterly figures"},
      {"Date", "Tue, 29 Dec 2026 10:00:00 +0000"},
      {"Cc", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(mail_header_value(headers, c.name), c.value) << c.name;
  // The last occurrence wins; a value that starts empty takes the folded line without a space.
  EXPECT_EQ(mail_header_value("Subject: one\r\nSubject: two\r\n", "Subject"), "two");
  EXPECT_EQ(mail_header_value("Subject:\r\n  late\r\n", "Subject"), "late");
}

TEST(EmailConfigFromRequest, TakesAllNineKeysOrTheArrayElseTheDefault) {
  using nlohmann::json;
  const json full{{"imap_host", "imap.example.org"}, {"imap_port", 143},     {"smtp_host", "smtp.example.org"},
                  {"smtp_port", 465},                {"username", "ann"},    {"password", "pw"},
                  {"enabled", true},                 {"from_addr", "a@b.c"}, {"default_to", ""},
                  {"other", 1}};
  const EmailConfig read = email_config_from_request(full);
  EXPECT_EQ(read.imap_host, "imap.example.org");
  EXPECT_EQ(read.imap_port, 143);
  EXPECT_EQ(read.smtp_port, 465);
  EXPECT_EQ(read.imap_user, "ann");
  EXPECT_EQ(read.smtp_user, "ann");
  EXPECT_EQ(read.imap_password, "pw");
  EXPECT_EQ(read.from_addr, "a@b.c");
  EXPECT_TRUE(read.complete);
  const EmailConfig from_array = email_config_from_request(
      json::array({"imap.example.org", 993, "", 587, "bo", "pw2", false, "", "x@y.z"}));
  EXPECT_EQ(from_array.imap_user, "bo");
  EXPECT_EQ(from_array.default_to, "x@y.z");
  EXPECT_FALSE(from_array.complete);

  auto without = [&full](const char* key) {
    json c = full;
    c.erase(key);
    return c;
  };
  auto with = [&full](const char* key, json value) {
    json c = full;
    c[key] = std::move(value);
    return c;
  };
  const json defaults[] = {
      without("default_to"),        with("imap_port", 65536),     with("smtp_port", -1),
      with("imap_port", 993.5),     with("imap_port", "993"),     with("enabled", "yes"),
      with("password", 7),          json::array({"h", 993, "", 587, "u", "p", true, ""}),
      json(),                       json("imap.example.org"),
  };
  for (const json& c : defaults) {
    const EmailConfig d = email_config_from_request(c);
    EXPECT_FALSE(d.complete) << c;
    EXPECT_TRUE(d.imap_host.empty()) << c;
    EXPECT_EQ(d.imap_port, 993) << c;
    EXPECT_EQ(d.smtp_port, 587) << c;
  }
}

TEST(FetchUnseenMailHeaders, NoServerIsContactedWithoutACompleteImapConfiguration) {
  EmailConfig no_password;
  no_password.imap_host = "192.0.2.1";
  no_password.imap_user = "ann";
  EmailConfig no_imap;
  no_imap.smtp_host = "mail.example.org";
  no_imap.smtp_user = no_imap.imap_user = "ann";
  no_imap.smtp_password = no_imap.imap_password = "pw";
  no_imap.complete = true;
  for (const EmailConfig& c : {no_password, no_imap}) {
    auto read = fetch_unseen_mail_headers(c, 10);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_TRUE(read->empty());
  }
}

TEST(FetchUnseenMailHeaders, RefusesALoginThatCouldSmuggleACommandAndRedactsCredentials) {
  EmailConfig c;
  c.imap_host = "127.0.0.1";
  c.imap_port = 1;
  c.imap_user = "ann";
  c.imap_password = "pw\r\ns9 DELETE INBOX";
  c.complete = true;
  auto refused = fetch_unseen_mail_headers(c, 10);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("line break"), std::string::npos) << refused.error().message;

  c.imap_password = "s3cret-pw";
  c.imap_user = "127.0.0.1";  // a user name that the error text (the server's address) also holds
  auto unreachable = fetch_unseen_mail_headers(c, 10, {.limit = std::chrono::seconds(5)});
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_NE(unreachable.error().message.find("could not be reached"), std::string::npos)
      << unreachable.error().message;
  EXPECT_EQ(unreachable.error().message.find("127.0.0.1"), std::string::npos) << unreachable.error().message;
  EXPECT_NE(unreachable.error().message.find("[redacted]"), std::string::npos) << unreachable.error().message;
}

}  // namespace
}  // namespace sivo::integrations
