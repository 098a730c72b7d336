// SMB browse through the built binary against a real smbd on a free loopback port (its config,
// password database and share in the test's folder): a share is listed with the login given in
// the request body; a missing share, a wrong password and a ".." path are failures with a detail,
// never entries; the password is in no argument, environment or log line of the node.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "node_harness.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kPassword = "s3cret pass;word";

// smbd in the foreground on 127.0.0.1:port serving [team] from `share`, with the one account
// "root" and its password; stopped by its pid when the object goes.
class TestSmbd {
 public:
  TestSmbd(const fs::path& folder, uint16_t port, const fs::path& share) {
    for (const char* d : {"private", "lock", "state", "cache", "pid", "ncalrpc"})
      fs::create_directories(folder / d);
    const fs::path config = folder / "smb.conf";
    const std::string f = folder.string();
    std::ofstream(config)
        << "[global]\n  smb ports = " << port
        << "\n  interfaces = 127.0.0.1\n  bind interfaces only = yes\n  private dir = " << f
        << "/private\n  lock directory = " << f << "/lock\n  state directory = " << f
        << "/state\n  cache directory = " << f << "/cache\n  pid directory = " << f
        << "/pid\n  ncalrpc dir = " << f << "/ncalrpc\n  log file = " << f
        << "/smbd.log\n  passdb backend = tdbsam:" << f
        << "/private/passdb.tdb\n  server role = standalone server\n  map to guest = never\n"
        << "  load printers = no\n  printing = bsd\n  printcap name = /dev/null\n"
        << "  disable spoolss = yes\n[team]\n  path = " << share.string() << "\n  read only = no\n";
    command_output("printf '%s\\n%s\\n' " + shell_quoted(kPassword) + " " + shell_quoted(kPassword) +
                   " | pdbedit -s " + shell_quoted(config.string()) + " -a -u root -t");
    process_ = std::make_unique<NodeProcess>(
        std::map<std::string, std::string>{}, folder,
        std::vector<std::string>{"/usr/bin/setsid", "/usr/sbin/smbd", "--foreground", "--no-process-group",
                                 "-s", config.string()});
    ready_ = wait_until(
        [&] {
          return command_output("ss -ltn 'sport = :" + std::to_string(port) + "'").find("LISTEN") !=
                 std::string::npos;
        },
        15s);
  }
  ~TestSmbd() {
    // smbd forks a child per connection under setsid: the pid file names the parent, whose group
    // holds the children.
    const std::string pid = read_file_bytes(pid_file_);
    if (!pid.empty()) command_output("kill -TERM -- -" + std::to_string(std::stoi(pid)) + " 2>/dev/null");
  }
  bool ready() const { return ready_; }
  void set_pid_file(const fs::path& p) { pid_file_ = p; }

 private:
  std::unique_ptr<NodeProcess> process_;
  fs::path pid_file_;
  bool ready_ = false;
};

TEST(SmbBrowse, ListsAShareWithTheBodysLoginAndAnswersFailuresWithADetail) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path share = dir.path() / "share";
  fs::create_directories(data);
  fs::create_directories(share / "Docs");
  std::ofstream(share / "report 2024.txt") << "r";
  const uint16_t smb_port = free_port();
  TestSmbd smbd(dir.path() / "smbd", smb_port, share);
  smbd.set_pid_file(dir.path() / "smbd/pid/smbd.pid");
  ASSERT_TRUE(smbd.ready()) << read_file_bytes(dir.path() / "smbd/smbd.log");

  const uint16_t port = free_port();
  // The share stands in the mount table as a mounted one would, so it may be saved.
  std::ofstream(dir.path() / "mounts")
      << "//127.0.0.1:" << smb_port << "/team " << share.string() << " cifs rw 0 0\n";
  NodeProcess node(headless_node_env(data, port, 0,
                                     {{"SIVO_SMB_TIMEOUT_SECS", "10"},
                                      {"SIVO_FILES_MOUNT_TABLE", (dir.path() / "mounts").string()}}),
                   dir.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string key = read_local_key(data);
  auto post = [&](const json& body) {
    auto reply =
        http_send(port, "POST", "/files/smb/browse",
                  {{"x-sivo-local-key", key}, {"Content-Type", "application/json"}}, body.dump(), 30s);
    return reply ? json::parse(reply->body, nullptr, false) : json();
  };
  const std::string host = "127.0.0.1:" + std::to_string(smb_port);
  const json login{
      {"host", host}, {"share", "team"}, {"user", "root"}, {"password", kPassword}, {"path", "/"}};

  const json listed = post(login);
  ASSERT_TRUE(listed["entries"].is_array()) << listed;
  std::map<std::string, json> by_name;
  for (const json& e : listed["entries"]) by_name[e["name"].get<std::string>()] = e;
  ASSERT_EQ(by_name.size(), 2u) << listed;
  EXPECT_TRUE(by_name["Docs"]["is_dir"].get<bool>());
  EXPECT_FALSE(by_name["report 2024.txt"]["is_dir"].get<bool>());
  EXPECT_EQ(by_name["report 2024.txt"]["path"], "/report 2024.txt");

  struct Failure {
    json body;
    std::string detail;
  };
  json missing = login;
  missing["share"] = "nosuch";
  json wrong = login;
  wrong["password"] = "not it";
  json climbing = login;
  climbing["path"] = "Docs/../..";
  const Failure failures[] = {
      {missing, "No such file or directory"},
      {wrong, ""},  // the system's text of a refused login
      {climbing, "Unsafe SMB path"},
      {json{{"host", host}}, "host and share are required"},
      {json{{"host", "-x"}, {"share", "team"}}, "Invalid SMB browse parameter"},
  };
  for (const Failure& f : failures) {
    const json got = post(f.body);
    ASSERT_TRUE(got.contains("detail")) << f.body << " gave " << got;
    if (!f.detail.empty()) {
      EXPECT_EQ(got["detail"], f.detail) << f.body;
    }
    EXPECT_TRUE(!got.contains("entries") || got["entries"].empty()) << f.body << " gave " << got;
  }
  auto in_query = http_send(port, "GET", "/files/smb/browse?host=" + host + "&share=team&password=x",
                            {{"x-sivo-local-key", key}}, "", 10s);
  ASSERT_TRUE(in_query);
  EXPECT_NE(in_query->body.find("never in the address"), std::string::npos) << in_query->body;

  // A saved machine keeps its password sealed and lends it to the listing.
  auto saved = http_send(port, "POST", "/files/machines",
                         {{"x-sivo-local-key", key}, {"Content-Type", "application/json"}},
                         json{{"name", "team"},
                              {"host", "//127.0.0.1:" + std::to_string(smb_port) + "/team"},
                              {"user", "root"},
                              {"machine_type", "smb"},
                              {"password", kPassword}}
                             .dump(),
                         10s);
  ASSERT_TRUE(saved);
  EXPECT_EQ(json::parse(saved->body, nullptr, false).value("ok", false), true) << saved->body;
  const auto stored =
      read_node_column(data / "sivora.db", "SELECT value FROM settings WHERE key = 'file_machines'");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].find(kPassword), std::string::npos) << "the stored password is sealed";
  const json by_machine = post(json{{"machine", "team"}, {"path", "/"}});
  EXPECT_EQ(by_machine["entries"].size(), 2u) << by_machine;
  auto machines = http_send(port, "GET", "/files/machines", {{"x-sivo-local-key", key}}, "", 10s);
  ASSERT_TRUE(machines);
  EXPECT_EQ(machines->body.find(kPassword), std::string::npos);
  EXPECT_NE(machines->body.find("\"source\":\"saved\""), std::string::npos) << machines->body;
  const json unmounted =
      json::parse(http_send(port, "POST", "/files/machines",
                            {{"x-sivo-local-key", key}, {"Content-Type", "application/json"}},
                            R"({"name":"other","host":"//elsewhere/x","machine_type":"SMB"})", 10s)
                      ->body,
                  nullptr, false);
  EXPECT_EQ(unmounted.value("ok", true), false) << unmounted;

  // The file browser reaches a saved share through its mount; once the share is no longer mounted
  // here, it lists the share through the library with the saved login, in share-style paths.
  auto browse_machine = [&](const std::string& path) {
    auto reply = http_send(port, "GET", "/files/browse?host=team&path=" + path, {{"x-sivo-local-key", key}}, "", 30s);
    return reply ? json::parse(reply->body, nullptr, false) : json();
  };
  EXPECT_EQ(browse_machine("/")["entries"].size(), 2u) << "through the mount";
  std::ofstream(dir.path() / "mounts", std::ios::trunc) << "";
  const json unmounted_top = browse_machine("%5C");
  ASSERT_TRUE(unmounted_top.contains("entries")) << unmounted_top;
  EXPECT_EQ(unmounted_top["path"], "/") << unmounted_top;
  std::map<std::string, json> listed_unmounted;
  for (const json& e : unmounted_top["entries"]) listed_unmounted[e["name"].get<std::string>()] = e;
  ASSERT_EQ(listed_unmounted.size(), 2u) << unmounted_top;
  EXPECT_TRUE(listed_unmounted["Docs"]["is_dir"].get<bool>());
  EXPECT_EQ(listed_unmounted["report 2024.txt"]["path"], "/report 2024.txt");
  std::ofstream(share / "Docs" / "inner.md") << "i";
  const json inner = browse_machine("Docs");
  ASSERT_EQ(inner["entries"].size(), 1u) << inner;
  EXPECT_EQ(inner["path"], "/Docs");
  EXPECT_EQ(inner["entries"][0]["path"], "/Docs/inner.md");
  EXPECT_FALSE(browse_machine("Docs/../..").contains("path")) << "a climbing path lists nothing";

  // The password reached the library through its login callback only.
  EXPECT_EQ(node.output().find(kPassword), std::string::npos);
  const std::string proc = "/proc/" + std::to_string(node.pid());
  EXPECT_EQ(read_file_bytes(proc + "/cmdline").find(kPassword), std::string::npos);
  EXPECT_EQ(read_file_bytes(proc + "/environ").find(kPassword), std::string::npos);
}

}  // namespace
}  // namespace sivo::e2e
