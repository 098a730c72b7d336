// The mail reader through the built binary against a real IMAP server (Debian's dovecot, a private
// instance with its own configuration, a passwd-file user and a Maildir of three messages, TLS with
// a certificate the test makes), in a network of the test's own where the server's address counts
// as a public host: unseen mail is listed with its real headers and stays unseen, a saved password
// is stored sealed and never shown, a wrong password and an unreachable server are clear errors,
// a posted or saved server on this machine or the local network is refused before any connection,
// and the operator's inbox tool hands the model the mail fenced as outside content.
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "core/testing/installed.h"
#include "core/testing/local_probes.h"
#include "integrations_node.h"
#include "node_harness.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator_node.h"
#include "private_network.h"

namespace sivo::e2e {
namespace {

using nlohmann::json;
using sivo::testing::CountingListener;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kDovecot = "/usr/sbin/dovecot";

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct Mail {
  const char* file;  // the Maildir entry: new/ is unseen, cur/ with ":2,S" is seen
  const char* from;
  const char* subject_header;
  const char* subject;
  const char* date;
};

constexpr Mail kMails[] = {
    {"new/1798500001.M1P1.fixture", "Ann Example <ann@example.org>", "Lunch on Friday", "Lunch on Friday",
     "Tue, 29 Dec 2026 09:15:00 +0000"},
    {"new/1798500002.M2P1.fixture", "Bo <bo@example.net>", "Quarterly\r\n figures attached", "Quarterly figures attached",
     "Tue, 29 Dec 2026 10:30:00 +0100"},
    {"cur/1798500000.M0P1.fixture:2,S", "Old <old@example.com>", "Already read", "Already read",
     "Mon, 28 Dec 2026 08:00:00 +0000"},
};

// A private dovecot: IMAP over TLS only, on the stand-in's public address and on loopback.
struct MailServer {
  fs::path dir;
  uint16_t port = 0;
  std::unique_ptr<NodeProcess> process;

  // Moves the test into a network of its own first, where the server's address counts as public.
  std::string start_in_private_network(const fs::path& root) {
    if (std::string entered = enter_private_network(kPublicStandIn); !entered.empty()) return entered;
    dir = root;
    port = free_port();
    const std::string cert = (dir / "server.crt").string();
    const std::string key = (dir / "server.key").string();
    const std::string make_cert = "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + key + "' -out '" + cert +
                                  "' -subj /CN=" + kPublicStandIn + " -addext subjectAltName=IP:" + kPublicStandIn +
                                  ",IP:127.0.0.1 -days 2 >/dev/null 2>&1";
    if (std::system(make_cert.c_str()) != 0) return "openssl could not make the certificate";
    write_file(dir / "passwd", "ann:{PLAIN}right-pw\n");
    const fs::path maildir = dir / "mail" / "ann";
    for (const char* sub : {"new", "cur", "tmp"}) fs::create_directories(maildir / sub);
    for (const Mail& m : kMails)
      write_file(maildir / m.file, std::string("From: ") + m.from + "\r\nTo: ann@example.org\r\nSubject: " +
                                       m.subject_header + "\r\nDate: " + m.date + "\r\n\r\nHello.\r\n");
    // As root, the mail belongs to dovecot's own user (dovecot refuses mail access as uid 0);
    // otherwise every process runs as the test's user.
    std::string user;
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (uid == 0) {
      const passwd* pw = ::getpwnam("dovecot");
      if (pw == nullptr) return "no dovecot user";
      uid = pw->pw_uid;
      gid = pw->pw_gid;
      for (const auto& entry : fs::recursive_directory_iterator(dir / "mail"))
        if (::chown(entry.path().c_str(), uid, gid) != 0) return "chown failed";
      if (::chown((dir / "mail").c_str(), uid, gid) != 0) return "chown failed";
      // dovecot's own users read the passwd file and reach the mail through the test's folder.
      fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
      user = "default_internal_user = dovecot\ndefault_login_user = dovenull\n";
    } else {
      const passwd* me = ::getpwuid(uid);
      if (me == nullptr) return "no user name";
      user = std::string("default_internal_user = ") + me->pw_name + "\ndefault_login_user = " + me->pw_name + "\n";
    }
    const std::string d = dir.string();
    write_file(dir / "dovecot.conf",
               "base_dir = " + d + "/run\nstate_dir = " + d + "/state\nlog_path = /dev/stderr\n" +
                   "protocols = imap\nlisten = " + kPublicStandIn + ", 127.0.0.1\n" +
                   "ssl = required\nssl_cert = <" + cert + "\nssl_key = <" + key + "\n" +
                   "disable_plaintext_auth = yes\nauth_mechanisms = plain\nauth_failure_delay = 0\n" +
                   "first_valid_uid = " + std::to_string(uid) + "\n" + user +
                   "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " + d + "/passwd\n}\n" +
                   "userdb {\n  driver = static\n  args = uid=" + std::to_string(uid) + " gid=" +
                   std::to_string(gid) + " home=" + d + "/home/%u\n}\n" + "mail_location = maildir:" + d +
                   "/mail/%u\n" + "service imap-login {\n  inet_listener imap {\n    port = 0\n  }\n" +
                   "  inet_listener imaps {\n    port = " + std::to_string(port) + "\n    ssl = yes\n  }\n}\n");
    to_public_side();
    process = std::make_unique<NodeProcess>(std::map<std::string, std::string>{}, dir,
                                            std::vector<std::string>{kDovecot, "-F", "-c", d + "/dovecot.conf"});
    to_node_side();
    if (!process->wait_for_line("starting up", 20s)) return "dovecot did not start: " + process->output();
    return "";
  }

  // The Maildir entries the server has marked seen.
  size_t seen_count() const {
    size_t seen = 0;
    for (const char* sub : {"new", "cur"})
      for (const auto& entry : fs::directory_iterator(dir / "mail" / "ann" / sub)) {
        const std::string name = entry.path().filename().string();
        const size_t info = name.find(":2,");
        if (info != std::string::npos && name.find('S', info) != std::string::npos) ++seen;
      }
    return seen;
  }
};

TEST(MailInbox, ListsUnseenMailFromARealServerLeavesItUnseenAndTellsFailuresClearly) {
  SIVO_SKIP_UNLESS_INSTALLED(fs::exists(kDovecot)) << "dovecot-imapd is not installed";
  TempDir server_dir;
  MailServer server;
  const std::string started = server.start_in_private_network(server_dir.path());
  ASSERT_TRUE(started.empty()) << started;

  IntegrationsNode n;
  ASSERT_TRUE(n.start({{"SIVO_IMAP_CA_FILE", (server.dir / "server.crt").string()}}))
      << (n.node ? n.node->output() : "");

  // Nothing saved: not configured, no server contacted.
  const json none = n.call("GET", "/api/integrations/email/inbox");
  EXPECT_EQ(none["configured"], false) << none;
  EXPECT_EQ(none["message"], "Email is not configured");
  EXPECT_EQ(n.call("GET", "/api/integrations/email/status")["running"], false);

  const json mailbox{{"imap_host", kPublicStandIn},
                     {"imap_port", server.port},
                     {"imap_user", "ann"},
                     {"imap_password", "right-pw"}};
  ASSERT_EQ(n.call("POST", "/api/integrations/settings", mailbox).value("ok", false), true);

  // The two unseen messages, with their real headers, the same the second time: reading them
  // marked nothing seen.
  std::set<std::string> expected;
  for (const Mail& m : kMails)
    if (std::string(m.file).starts_with("new/")) expected.insert(std::string(m.from) + "|" + m.subject + "|" + m.date);
  for (int round = 0; round < 2; ++round) {
    const json inbox = n.call("GET", "/api/integrations/email/inbox");
    ASSERT_EQ(inbox["connected"], true) << inbox << server.process->output();
    EXPECT_EQ(inbox["message_count"], 2) << inbox;
    std::set<std::string> listed;
    for (const json& m : inbox["messages"]) {
      listed.insert(m.value("from", "") + "|" + m.value("subject", "") + "|" + m.value("date", ""));
      EXPECT_FALSE(m.value("uid", "").empty()) << m;
      EXPECT_EQ(m["body"], "") << m;
    }
    EXPECT_EQ(listed, expected) << "round " << round << ": " << inbox;
  }
  EXPECT_EQ(server.seen_count(), 1u) << "reading the inbox marked mail seen";
  const json one = n.call("GET", "/api/integrations/email/inbox?limit=1");
  EXPECT_EQ(one["message_count"], 1) << one;

  // The password is sealed at rest and never shown.
  const std::string row = read_node_column(n.work.path() / "data" / "sivora.db",
                                           "SELECT value FROM settings WHERE key = 'integrations_settings'")
                              .at(0);
  EXPECT_EQ(row.find("right-pw"), std::string::npos) << "the password is stored in clear";
  EXPECT_EQ(n.call("GET", "/api/integrations/settings")["settings"]["imap_password"], "[REDACTED]");

  const json status = n.call("GET", "/api/integrations/email/status");
  EXPECT_EQ(status["imap_reachable"], true) << status;
  EXPECT_EQ(status["monitoring"], true) << status;
  EXPECT_EQ(status["smtp_reachable"], false) << status;
  EXPECT_EQ(status["connected"], true) << status;
  EXPECT_EQ(status["message"], "Email integration is reachable");

  // A posted configuration: the stand-in's public address is read; a server on this machine is
  // refused before any connection; a configuration lacking a key is no configuration.
  json posted{{"imap_host", kPublicStandIn}, {"imap_port", server.port}, {"smtp_host", ""},
              {"smtp_port", 465},            {"username", "ann"},         {"password", "right-pw"},
              {"enabled", true},             {"from_addr", ""},           {"default_to", ""}};
  const json checked = n.call("POST", "/api/integrations/email/check", {{"config", posted}, {"limit", 5}});
  EXPECT_EQ(checked["ok"], true) << checked;
  EXPECT_EQ(checked["messages"].size(), 2u) << checked;
  // A server on this machine listens on all its interfaces: neither loopback nor the machine's own
  // interface address (a public-looking one) is contacted.
  CountingListener on_this_machine("0.0.0.0");
  ASSERT_NE(on_this_machine.port(), 0);
  for (const char* host : {"127.0.0.1", kNodeAddress}) {
    json inside = posted;
    inside["imap_host"] = host;
    inside["imap_port"] = on_this_machine.port();
    const json refused = n.call("POST", "/api/integrations/email/check", {{"config", inside}});
    EXPECT_EQ(refused["ok"], false) << host << ": " << refused;
  }
  EXPECT_EQ(on_this_machine.accepted(), 0) << "the node connected to a mail server on this machine";
  json partial = posted;
  partial.erase("default_to");
  const json defaulted = n.call("POST", "/api/integrations/email/check", {{"config", partial}});
  EXPECT_EQ(defaulted, json({{"messages", json::array()}, {"ok", true}})) << defaulted;

  // A wrong password: refused by the server, told without the credentials.
  ASSERT_EQ(n.call("POST", "/api/integrations/settings", {{"imap_password", "wrong-pw"}}).value("ok", false), true);
  const json wrong = n.call("GET", "/api/integrations/email/inbox");
  EXPECT_EQ(wrong["connected"], false) << wrong;
  const std::string detail = wrong.value("detail", "");
  EXPECT_NE(detail.find("login failed"), std::string::npos) << wrong;
  EXPECT_NE(detail.find("Authentication failed"), std::string::npos) << wrong;
  EXPECT_EQ(wrong.dump().find("wrong-pw"), std::string::npos) << wrong;
  const json wrong_check = n.call("POST", "/api/integrations/email/check",
                                  {{"config", [&] { json c = posted; c["password"] = "wrong-pw"; return c; }()}});
  EXPECT_EQ(wrong_check["ok"], false) << wrong_check;
  EXPECT_EQ(wrong_check.dump().find("wrong-pw"), std::string::npos) << wrong_check;
  EXPECT_EQ(n.call("GET", "/api/integrations/email/status")["monitoring"], false);

  // An unreachable server.
  const uint16_t closed = free_port();
  ASSERT_EQ(n.call("POST", "/api/integrations/settings", {{"imap_password", "right-pw"}, {"imap_port", closed}})
                .value("ok", false),
            true);
  const json away = n.call("GET", "/api/integrations/email/inbox");
  EXPECT_EQ(away["connected"], false) << away;
  EXPECT_NE(away.value("detail", "").find("could not be reached"), std::string::npos) << away;
  const json away_status = n.call("GET", "/api/integrations/email/status");
  EXPECT_EQ(away_status["imap_reachable"], false) << away_status;
  EXPECT_EQ(away_status["running"], false) << away_status;

  EXPECT_EQ(n.node->output().find("right-pw"), std::string::npos) << "the password reached the log";
  EXPECT_EQ(server.seen_count(), 1u);
}

TEST(MailInbox, TheOperatorReadsTheSavedInboxFencedAsOutsideContent) {
  using operator_::testing::ScriptedOperatorLane;
  SIVO_SKIP_UNLESS_INSTALLED(fs::exists(kDovecot)) << "dovecot-imapd is not installed";
  TempDir server_dir;
  MailServer server;
  const std::string started = server.start_in_private_network(server_dir.path());
  ASSERT_TRUE(started.empty()) << started;

  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  ScriptedOperatorLane lane(
      "scripted-operator",
      {ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call(
           "call_write", "write_file", {{"path", "notes.md"}, {"content", "Mail notes."}})}),
       // The inbox tool is found by a search; a turn that only looked is followed by one that
       // must write, and the one after it is held to writing too, so the tool is asked twice.
       ScriptedOperatorLane::turn(
           {ScriptedOperatorLane::tool_call("call_search", "tool_search", {{"query", "email inbox"}})}),
       ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call(
           "call_rewrite", "write_file", {{"path", "notes.md"}, {"content", "Mail notes: lunch."}})}),
       ScriptedOperatorLane::turn(
           {ScriptedOperatorLane::tool_call("call_inbox", "read_email_inbox", {{"limit", 5}})}),
       ScriptedOperatorLane::turn(
           {ScriptedOperatorLane::tool_call("call_inbox", "read_email_inbox", {{"limit", 5}})}),
       ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call(
           "call_done", "task_complete", {{"summary", "Read the inbox."}})})},
      {{"makes", "nothing"},
       {"interactive", false},
       {"changes_files", false},
       {"needs_tools", true},
       {"how_much", "small"},
       {"answerable_from_the_message_alone", false},
       {"say", "Two unread messages."}});
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  env["SIVO_IMAP_CA_FILE"] = (server.dir / "server.crt").string();
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  const OperatorNode n{port};
  const json mailbox{{"imap_host", kPublicStandIn},
                     {"imap_port", server.port},
                     {"imap_user", "ann"},
                     {"imap_password", "right-pw"}};
  ASSERT_EQ(n.call("POST", "/api/integrations/settings", tokens.owner, mailbox.dump()).first, 200);
  const json provider = scripted_provider(lane.port(), "scripted-operator", "sk-mail-e2e");
  ASSERT_EQ(n.call("POST", "/api/providers", tokens.owner, provider.dump()).first, 200);
  const auto queued = n.call("POST", "/api/operator", tokens.owner,
                             json{{"task", "read my email inbox and note what is unread"},
                                  {"model", "remote/scripted-operator"}}
                                 .dump());
  ASSERT_EQ(queued.first, 200) << queued.second;
  const auto [ended, done] = n.wait_job_end(queued.second, tokens.owner, 120s);
  ASSERT_TRUE(ended) << done << node.output();

  // The first answer the model read for the call that the kernel did not hold back.
  std::string read;
  for (const auto& body : lane.completions())
    for (const auto& m : body.value("messages", json::array()))
      if (read.empty() && m.value("role", "") == "tool" && m.value("tool_call_id", "") == "call_inbox" &&
          !m.value("content", "").starts_with("Refused:"))
        read = m.value("content", "");
  EXPECT_NE(read.find("UNTRUSTED EXTERNAL CONTENT"), std::string::npos) << read;
  EXPECT_NE(read.find("Lunch on Friday"), std::string::npos) << read;
  EXPECT_NE(read.find("Quarterly figures attached"), std::string::npos) << read;
  EXPECT_LT(read.find("UNTRUSTED EXTERNAL CONTENT"), read.find("Lunch on Friday")) << read;
  EXPECT_EQ(read.find("right-pw"), std::string::npos) << read;
  EXPECT_EQ(server.seen_count(), 1u);
}

// Saved mail servers on this machine (one listening, one not) and on the local network: the status
// and inbox routes screen each before contacting it, connect to none, and answer every one with
// the same refusal, so the answers tell nothing of what listens there.
TEST(MailInbox, SavedMailServersOnThisMachineOrTheLocalNetworkAreRefusedWithoutAConnection) {
  constexpr const char* kLan = "10.77.0.5";
  const std::string entered = enter_private_network(kLan);
  ASSERT_TRUE(entered.empty()) << entered;
  CountingListener loopback("127.0.0.1");
  to_public_side();
  CountingListener lan(kLan);
  to_node_side();
  ASSERT_NE(loopback.port(), 0);
  ASSERT_NE(lan.port(), 0);
  IntegrationsNode n;
  ASSERT_TRUE(n.start({})) << (n.node ? n.node->output() : "");

  const std::string refusal =
      "the saved mail server is not at an address this device may contact: it must be a public host";
  struct Place {
    std::string host;
    uint16_t port;
  } const places[] = {{"127.0.0.1", loopback.port()},
                      {"127.0.0.1", free_port()},
                      {kLan, lan.port()},
                      {"localhost", loopback.port()}};
  std::vector<json> statuses;
  for (const Place& p : places) {
    SCOPED_TRACE(p.host + ":" + std::to_string(p.port));
    const json mailbox{{"imap_host", p.host}, {"imap_port", p.port},
                       {"imap_user", "ann"},  {"imap_password", "pw"},
                       {"smtp_host", p.host}, {"smtp_port", p.port},
                       {"smtp_user", "ann"},  {"email_from", "ann@example.org"}};
    ASSERT_EQ(n.call("POST", "/api/integrations/settings", mailbox).value("ok", false), true);
    const json inbox = n.call("GET", "/api/integrations/email/inbox");
    EXPECT_EQ(
        inbox,
        json({{"configured", true}, {"connected", false}, {"detail", refusal}, {"messages", json::array()}}))
        << inbox << (inbox.is_object() ? "" : n.node->output());
    json status = n.call("GET", "/api/integrations/email/status");
    ASSERT_TRUE(status.is_object()) << status << n.node->output();
    EXPECT_EQ(status.value("error", ""), refusal) << status;
    EXPECT_EQ(status["imap_reachable"], false) << status;
    EXPECT_EQ(status["smtp_reachable"], false) << status;
    EXPECT_EQ(status["monitoring"], false) << status;
    EXPECT_EQ(status["connected"], false) << status;
    status.erase("imap_host");
    status.erase("smtp_host");
    statuses.push_back(status);
  }
  for (const json& status : statuses) EXPECT_EQ(status, statuses.front()) << "a refusal tells nothing apart";
  EXPECT_EQ(loopback.accepted(), 0) << "the node connected to a mail server on this machine";
  EXPECT_EQ(lan.accepted(), 0) << "the node connected to a mail server on the local network";
}

// Another account's saved mail server at this machine's own interface address (a public-looking
// one), where a server listens on all interfaces: the inbox and status routes contact nothing and
// tell that account only "could not connect", as they would of a host that is down.
TEST(MailInbox, AnotherAccountsMailServerAtThisMachinesOwnAddressCouldNotConnect) {
  const std::string entered = enter_private_network(kPublicStandIn);
  ASSERT_TRUE(entered.empty()) << entered;
  CountingListener on_this_machine("0.0.0.0");
  ASSERT_NE(on_this_machine.port(), 0);
  IntegrationsNode n;
  ASSERT_TRUE(n.start({})) << (n.node ? n.node->output() : "");
  const TwoAccountTokens tokens = sign_in_owner_and_guest(n.port, n.node->output());
  ASSERT_FALSE(tokens.guest.empty()) << n.node->output();
  auto as_guest = [&](const std::string& method, const std::string& path, const json& body = nullptr) {
    const std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"},
                                                                   {"Authorization", "Bearer " + tokens.guest}};
    auto reply = body.is_null() ? http_request(n.port, method, path, headers, 60s)
                                : http_send(n.port, method, path, headers, body.dump(), 60s);
    return reply ? json::parse(reply->body, nullptr, false) : json("no answer");
  };
  const json mailbox{{"imap_host", kNodeAddress},  {"imap_port", on_this_machine.port()},
                     {"imap_user", "sam"},         {"imap_password", "pw"},
                     {"smtp_host", kNodeAddress},  {"smtp_port", on_this_machine.port()},
                     {"smtp_user", "sam"},         {"email_from", "sam@example.org"}};
  ASSERT_EQ(as_guest("POST", "/api/integrations/settings", mailbox).value("ok", false), true);
  const json inbox = as_guest("GET", "/api/integrations/email/inbox");
  EXPECT_EQ(inbox, json({{"configured", true},
                         {"connected", false},
                         {"detail", "could not connect"},
                         {"messages", json::array()}}))
      << inbox;
  const json status = as_guest("GET", "/api/integrations/email/status");
  ASSERT_TRUE(status.is_object()) << status;
  EXPECT_EQ(status.value("error", ""), "could not connect") << status;
  EXPECT_EQ(status["imap_reachable"], false) << status;
  EXPECT_EQ(status["smtp_reachable"], false) << status;
  EXPECT_EQ(on_this_machine.accepted(), 0) << "another account's mail settings reached this machine";
}

// A public mail server that takes the connection and hangs up at once: the inbox and status routes
// answer that it could not be read, and the node goes on answering (the TLS session's writes to the
// closed connection fail instead of ending the process).
TEST(MailInbox, AServerThatHangsUpIsAnErrorAndTheNodeGoesOn) {
  const std::string entered = enter_private_network(kPublicStandIn);
  ASSERT_TRUE(entered.empty()) << entered;
  to_public_side();
  CountingListener server(kPublicStandIn);
  to_node_side();
  ASSERT_NE(server.port(), 0);
  IntegrationsNode n;
  ASSERT_TRUE(n.start({})) << (n.node ? n.node->output() : "");
  const json mailbox{{"imap_host", kPublicStandIn},
                     {"imap_port", server.port()},
                     {"imap_user", "ann"},
                     {"imap_password", "pw"}};
  ASSERT_EQ(n.call("POST", "/api/integrations/settings", mailbox).value("ok", false), true);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const json inbox = n.call("GET", "/api/integrations/email/inbox");
    ASSERT_TRUE(inbox.is_object()) << inbox << n.node->output();
    EXPECT_EQ(inbox["connected"], false) << inbox;
    EXPECT_FALSE(inbox.value("detail", "").empty()) << inbox;
    const json status = n.call("GET", "/api/integrations/email/status");
    ASSERT_TRUE(status.is_object()) << status << n.node->output();
    EXPECT_EQ(status["monitoring"], false) << status;
  }
  EXPECT_GE(server.accepted(3), 3) << "the server was contacted";
}

}  // namespace
}  // namespace sivo::e2e
