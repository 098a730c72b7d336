// SSH browse through the built binary against a real sshd on a free loopback port (its config,
// host keys and the listed folder in the test's folder): names with spaces and a semicolon and a
// link come back as they are; a host whose key changed is refused; a server that never starts its
// SFTP session ends at the node's short limit.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "node_harness.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// sshd in the foreground on 127.0.0.1:port, stopped by its pid when the object goes.
class TestSshd {
 public:
  TestSshd(const fs::path& folder, uint16_t port, const std::string& host_key_name,
           const std::string& extra) {
    fs::create_directories("/run/sshd");  // sshd's privilege-separation folder
    const fs::path key = folder / host_key_name;
    if (!fs::exists(key)) command_output("ssh-keygen -q -t ed25519 -N '' -f " + shell_quoted(key.string()));
    const fs::path config = folder / ("sshd_" + host_key_name + ".conf");
    std::ofstream(config) << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << key.string()
                          << "\nPidFile " << (folder / "sshd.pid").string() << "\nAuthorizedKeysFile "
                          << (folder / "authorized_keys").string()
                          << "\nUsePAM no\nStrictModes no\nPasswordAuthentication no\nPermitRootLogin yes\n"
                          << "Subsystem sftp internal-sftp\n"
                          << extra;
    process_ = std::make_unique<NodeProcess>(
        std::map<std::string, std::string>{}, folder,
        std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", config.string()});
    ready_ = wait_until(
        [&] {
          return command_output("ss -ltn 'sport = :" + std::to_string(port) + "'").find("LISTEN") !=
                 std::string::npos;
        },
        10s);
  }
  bool ready() const { return ready_; }
  std::string output() const { return process_->output(); }

 private:
  std::unique_ptr<NodeProcess> process_;
  bool ready_ = false;
};

TEST(SshBrowse, ListsAFolderRefusesAChangedHostKeyAndEndsAHungServerAtItsLimit) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path remote = dir.path() / "remote";
  fs::create_directories(data);
  fs::create_directories(remote);
  std::ofstream(remote / "a b;c") << "1";
  std::ofstream(remote / "x  y") << "22";
  fs::create_symlink("a b;c", remote / "lnk");
  const uint16_t port = free_port();
  const uint16_t node_port = free_port();
  NodeProcess node(
      headless_node_env(data, node_port, 0, {{"SIVO_SSH_TIMEOUT_SECS", "2"}, {"SIVO_SSH_USER", "root"}}),
      dir.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string key = read_local_key(data);
  auto get = [&](const std::string& path) {
    auto reply = http_send(node_port, "GET", path, {{"x-sivo-local-key", key}}, "", 30s);
    return reply ? json::parse(reply->body, nullptr, false) : json();
  };
  const json pub = get("/files/ssh/key");
  ASSERT_TRUE(pub["public_key"].is_string()) << pub;
  std::ofstream(dir.path() / "authorized_keys") << pub["public_key"].get<std::string>() << "\n";
  const std::string where =
      "/files/ssh/browse?host=127.0.0.1:" + std::to_string(port) + "&path=" + remote.string();
  {
    TestSshd sshd(dir.path(), port, "host_a", "");
    ASSERT_TRUE(sshd.ready()) << sshd.output();
    const json listed = get(where);
    ASSERT_TRUE(listed["entries"].is_array()) << listed << sshd.output();
    std::map<std::string, json> by_name;
    for (const json& e : listed["entries"]) by_name[e["name"].get<std::string>()] = e;
    ASSERT_EQ(by_name.size(), 3u) << listed;
    EXPECT_EQ(by_name["a b;c"]["size"], 1);
    EXPECT_EQ(by_name["x  y"]["path"], remote.string() + "/x  y");
    EXPECT_TRUE(by_name["lnk"]["is_link"].get<bool>());
    EXPECT_TRUE(by_name["lnk"]["permissions"].get<std::string>().starts_with("l"));
    EXPECT_EQ(get("/files/ssh/browse?host=-oProxyCommand=x")["detail"], "Invalid SSH browse parameter");
    EXPECT_EQ(get(where + "/..")["detail"], "Invalid SSH browse parameter");
  }
  {
    TestSshd changed(dir.path(), port, "host_b", "");
    ASSERT_TRUE(changed.ready()) << changed.output();
    const json refused = get(where);
    EXPECT_FALSE(refused.contains("entries"));
    EXPECT_NE(refused.value("detail", "").find("has changed"), std::string::npos) << refused;
  }
  {
    const uint16_t hung_port = free_port();
    TestSshd hung(dir.path(), hung_port, "host_c", "ForceCommand sleep 60\n");
    ASSERT_TRUE(hung.ready()) << hung.output();
    const auto started = std::chrono::steady_clock::now();
    const json ended = get("/files/ssh/browse?host=127.0.0.1:" + std::to_string(hung_port) + "&path=/");
    EXPECT_TRUE(ended.contains("detail")) << ended;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  }
}

}  // namespace
}  // namespace sivo::e2e
