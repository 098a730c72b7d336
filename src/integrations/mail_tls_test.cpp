// Mail over TLS against a real SMTP server (Debian's aiosmtpd, tests/e2e/smtp_tls_sink.py) holding
// a certificate made for the test by a CA made for the test: implicit TLS on 465 (the connection
// steered to the server's port), STARTTLS on another port, a server without STARTTLS refused, and
// an unknown CA refused. The test trusts its CA through the setting the sender reads; certificate
// checks stay on.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/child_process.h"
#include "core/process.h"
#include "core/testing/installed.h"
#include "core/testing/source_paths.h"
#include "core/testing/temp_dir.h"
#include "core/time.h"
#include "integrations/mail_send.h"

namespace sivo::integrations {
namespace {

namespace fs = std::filesystem;

// Debian's interpreter, where python3-aiosmtpd is installed.
constexpr const char* kSystemPython = "/usr/bin/python3";

std::string mailtls_script() { return std::string(SIVO_SOURCE_DIR) + "/tests/e2e/smtp_tls_sink.py"; }

bool mailtls_run(const std::string& command, const fs::path& folder) {
  ProcessSpec spec;
  spec.program = "bash";
  spec.args = {"-c", command};
  spec.working_dir = folder;
  const auto outcome = run_process(spec);
  if (!outcome || outcome->exit_code != 0) {
    ADD_FAILURE() << command << ": " << (outcome ? outcome->err : outcome.error().message);
    return false;
  }
  return true;
}

struct MailTlsFixture : ::testing::Test {
  sivo::testing::TempDir dir;
  std::vector<std::unique_ptr<ChildProcess>> servers;

  void SetUp() override {
    ProcessSpec probe;
    probe.program = kSystemPython;
    probe.args = {"-c", "import aiosmtpd"};
    const auto found = run_process(probe);
    SIVO_SKIP_UNLESS_INSTALLED(found && found->exit_code == 0) << "python3-aiosmtpd is not installed";
    ASSERT_TRUE(mailtls_run(std::string(kSystemPython) + " " + mailtls_script() + " certs .", dir.path()));
  }

  // Starts a server in `mode`; its port.
  uint16_t start_sink(const std::string& mode) {
    const fs::path port_file = dir.path() / (mode + ".port");
    ChildSpec spec;
    spec.program = kSystemPython;
    spec.args = {mailtls_script(), "serve", mode, dir.path().string(), outbox().string(), port_file.string()};
    spec.stderr_file = dir.path() / (mode + ".log");
    auto child = ChildProcess::spawn(spec);
    if (!child) {
      ADD_FAILURE() << child.error().message;
      return 0;
    }
    servers.push_back(std::move(*child));
    for (int i = 0; i < 200 && !fs::exists(port_file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!fs::exists(port_file)) {
      ADD_FAILURE() << "the mail server did not start: " << sivo::testing::read_file(*spec.stderr_file);
      return 0;
    }
    return static_cast<uint16_t>(std::stoi(sivo::testing::read_file(port_file)));
  }

  fs::path outbox() const { return dir.path() / "outbox.jsonl"; }
  std::vector<nlohmann::json> received() const {
    std::vector<nlohmann::json> mails;
    std::ifstream in(outbox());
    for (std::string line; std::getline(in, line);) mails.push_back(nlohmann::json::parse(line));
    return mails;
  }

  static EmailConfig account(int64_t port) {
    EmailConfig config;
    config.smtp_host = "mail.test";
    config.smtp_port = port;
    config.smtp_user = "me@example.org";
    config.smtp_password = "pw-s3cret";
    config.complete = true;
    return config;
  }
  SmtpSendOptions steered(int64_t named_port, uint16_t real_port, const char* ca = "ca.pem") const {
    SmtpSendOptions options = smtp_send_options(MapEnv{{"SIVO_SMTP_CA_FILE", (dir.path() / ca).string()}});
    options.connect_to = {"mail.test:" + std::to_string(named_port) +
                          ":127.0.0.1:" + std::to_string(real_port)};
    return options;
  }
};

TEST_F(MailTlsFixture, ImplicitTlsAndStarttlsDeliverWithTheHeaders) {
  const struct {
    const char* mode;
    int64_t named_port;
  } cases[] = {{"implicit", 465}, {"starttls", 2525}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const uint16_t port = start_sink(c.mode);
    ASSERT_NE(port, 0);
    const size_t before = received().size();
    // The mail is dated on the clock it is given, not on this machine's.
    ManualClock clock;
    clock.advance(std::chrono::hours(24 * 93 + 5) + std::chrono::minutes(6) + std::chrono::seconds(7));
    const Status sent = run_send_email_tool(account(c.named_port), "you@example.net", "Grüße aus dem Test",
                                            "first line\nsecond line", clock, steered(c.named_port, port));
    ASSERT_TRUE(sent.has_value()) << sent.error().message;
    const auto mails = received();
    ASSERT_EQ(mails.size(), before + 1);
    const auto& mail = mails.back();
    EXPECT_EQ(mail["from"], "me@example.org");
    EXPECT_EQ(mail["rcpt"], nlohmann::json::array({"you@example.net"}));
    const std::string data = mail["data"];
    for (const char* header :
         {"\r\nMessage-ID: <", "@example.org>\r\n", "\r\nFrom: <me@example.org>\r\n",
          "\r\nTo: <you@example.net>\r\n", "\r\nMIME-Version: 1.0\r\n",
          "\r\nContent-Type: text/plain; charset=utf-8\r\n",
          "\r\nSubject: =?UTF-8?B?R3LDvMOfZSBhdXMgZGVtIFRlc3Q=?=\r\n", "\r\n\r\nfirst line\r\nsecond line"}) {
      EXPECT_NE(data.find(header), std::string::npos) << header << " in\n" << data;
    }
    EXPECT_TRUE(data.starts_with("Date: Wed, 03 Apr 2024 05:06:07 +0000\r\n")) << data;
    EXPECT_EQ(data.find("pw-s3cret"), std::string::npos);
  }
}

TEST_F(MailTlsFixture, UntrustedCertificatesPlainServersAndBadLoginsFail) {
  const uint16_t starttls = start_sink("starttls");
  const uint16_t plain = start_sink("plain");
  ASSERT_NE(starttls, 0);
  ASSERT_NE(plain, 0);
  EmailConfig wrong = account(2525);
  wrong.smtp_password = "not-the-pw";
  const struct {
    const char* name;
    EmailConfig config;
    SmtpSendOptions options;
  } cases[] = {
      {"a CA that did not sign the certificate", account(2525), steered(2525, starttls, "other.pem")},
      {"the system's CAs only", account(2525), steered(2525, starttls, "none")},
      {"a server without STARTTLS", account(2525), steered(2525, plain)},
      {"a wrong password", wrong, steered(2525, starttls)},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "the system's CAs only") c.options.ca_file.reset();
    const Status sent =
        run_send_email_tool(c.config, "you@example.net", "s", "b", SystemClock::instance(), c.options);
    ASSERT_FALSE(sent.has_value());
    const std::string& message = sent.error().message;
    EXPECT_TRUE(message.starts_with("SMTP send failed: ")) << message;
    for (const char* secret : {"pw-s3cret", "not-the-pw", "me@example.org"})
      EXPECT_EQ(message.find(secret), std::string::npos) << message;
  }
  EXPECT_TRUE(received().empty()) << "nothing was delivered";
}

}  // namespace
}  // namespace sivo::integrations
