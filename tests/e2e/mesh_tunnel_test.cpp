// The quick tunnel through the built node, in network namespaces: the node runs in a namespace of
// its own with the stand-in tunnel program (tests/e2e/standins/cloudflared) first on its PATH; the
// stand-in tunnel service (tests/e2e/standins/tunnel_service.py) serves HTTPS for the tunnel's
// names with a test CA at 203.0.113.1 on the bridge. The node resolves those names through a hosts
// file of the test (in a mount namespace of its own) and trusts the test CA, so its own domain test
// goes out through the service and back in through the tunnel, as it would on the internet.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "mesh_network.h"
#include "node_harness.h"

namespace sivo::e2e::quick_tunnel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr uint16_t kPort = 18000;
constexpr const char* kServiceAddress = "203.0.113.1";
// The names the service hands out, in turn, one per registration.
constexpr const char* kFirstHost = "calm-lake-test.trycloudflare.com";
constexpr const char* kSecondHost = "bright-hill-test.trycloudflare.com";

bool quietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A test CA and the service's certificate for "*.trycloudflare.com", signed by it.
bool make_certificates(const fs::path& dir) {
  const std::string d = shell_quoted(dir.string());
  std::ofstream(dir / "ext.cnf") << "subjectAltName=DNS:*.trycloudflare.com\n";
  return quietly("cd " + d +
                 " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "
                 "'/CN=tunnel test CA'") &&
         quietly("cd " + d +
                 " && openssl req -newkey rsa:2048 -nodes -keyout service.key -out service.csr -subj "
                 "'/CN=*.trycloudflare.com'") &&
         quietly("cd " + d +
                 " && openssl x509 -req -in service.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out "
                 "service.pem -days 2 -extfile ext.cnf");
}

// Alive and not a zombie waiting to be reaped.
bool process_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

struct HttpsReply {
  int status = 0;
  std::string body;
};

class QuickTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(net_.failure().empty()) << net_.failure();
    ASSERT_TRUE(net_.add_hub_address(kServiceAddress));
    const fs::path work = dir_.path();
    ASSERT_TRUE(make_certificates(work));

    service_ = std::make_unique<NodeProcess>(
        std::map<std::string, std::string>{}, work,
        std::vector<std::string>{"ip", "netns", "exec", net_.hub(), "/usr/bin/python3",
                                 std::string(SIVO_SOURCE_DIR) + "/tests/e2e/standins/tunnel_service.py",
                                 "--control", std::string(kServiceAddress) + ":7844", "--https",
                                 std::string(kServiceAddress) + ":443", "--cert",
                                 (work / "service.pem").string(), "--key", (work / "service.key").string(),
                                 "--hostname", kFirstHost, "--hostname", kSecondHost});
    ASSERT_TRUE(service_->wait_for_line("tunnel service ready", 20s)) << service_->output();

    // The tunnel program the node finds first on its PATH, told where the service listens.
    fs::create_directories(work / "bin");
    fs::create_symlink(fs::path(SIVO_SOURCE_DIR) / "tests/e2e/standins/cloudflared",
                       work / "bin/cloudflared");
    std::ofstream(work / "bin/cloudflared-service") << kServiceAddress << ":7844\n";
    std::ofstream(work / "hosts") << "127.0.0.1 localhost\n"
                                  << kServiceAddress << " " << kFirstHost << " " << kSecondHost << "\n";

    data_ = work / "data";
    fs::create_directories(data_);
    const char* path = std::getenv("PATH");
    auto env = headless_node_env(data_, kPort, 0,
                                 {{"PATH", (work / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
                                  {"SIVO_HTTP_CA_FILE", (work / "ca.pem").string()},
                                  {"SIVO_TUNNEL_URL_WAIT_MS", "10000"}});
    InNamespace inside(net_.ns(0));
    ASSERT_TRUE(inside.ok());
    // The node sees the test's hosts file in place of the machine's, in a mount namespace of its own.
    node_ = std::make_unique<NodeProcess>(
        env, work,
        std::vector<std::string>{"unshare", "-m", "--propagation", "private", "sh", "-c",
                                 "mount --bind \"$1\" /etc/hosts && shift && exec \"$@\"", "sh",
                                 (work / "hosts").string(), SIVO_BINARY});
    ASSERT_TRUE(node_->wait_for_line("[Sivo Server] Headless node running", 30s)) << node_->output();
    key_ = read_local_key(data_);
  }

  // A request of the node's owner on its own machine (the local key, or the owner's token).
  json owner(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& token = "") {
    InNamespace inside(net_.ns(0));
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
    if (token.empty())
      headers.emplace_back("x-sivo-local-key", key_);
    else
      headers.emplace_back("Authorization", "Bearer " + token);
    auto reply = http_send(kPort, method, path, headers, body, 30s);
    if (!reply) return json();
    last_status_ = reply->status;
    return json::parse(reply->body, nullptr, false);
  }

  // The owner's access token, through the sign-in link the node printed.
  std::string owner_token() {
    const json signed_in = owner("GET", "/auth/auto?key=" + sign_in_key(node_->output()));
    return signed_in.value("access_token", "");
  }

  // A request from the internet: from the bridge, through the service's HTTPS front.
  HttpsReply through_service(const std::string& host, const std::string& path,
                             const std::vector<std::string>& headers = {}) {
    std::string command = "ip netns exec " + shell_quoted(net_.hub()) + " curl -s -m 20 --cacert " +
                          shell_quoted((dir_.path() / "ca.pem").string()) + " --resolve " +
                          shell_quoted(host + ":443:" + kServiceAddress) + " -w '\\n%{http_code}'";
    for (const auto& h : headers) command += " -H " + shell_quoted(h);
    command += " " + shell_quoted("https://" + host + path);
    const std::string out = command_output(command);
    const size_t nl = out.rfind('\n');
    if (nl == std::string::npos) return {};
    return {std::atoi(out.substr(nl + 1).c_str()), out.substr(0, nl)};
  }

  // The node's running tunnel children, by their command lines.
  std::vector<std::string> tunnel_children() {
    std::vector<std::string> found;
    for (const auto& [pid, args] : child_processes(node_->pid()))
      if (args.find("cloudflared tunnel --url") != std::string::npos) found.push_back(args);
    return found;
  }

  std::string owner_setting(const std::string& key) {
    const auto rows = read_node_column(
        data_ / "sivora.db", "SELECT value FROM settings WHERE user_id = 1 AND key = '" + key + "'");
    return rows.empty() ? "" : rows.front();
  }

  MeshNetwork net_{1};
  TempDir dir_;
  std::unique_ptr<NodeProcess> service_;
  std::unique_ptr<NodeProcess> node_;
  fs::path data_;
  std::string key_;
  int last_status_ = 0;
};

TEST_F(QuickTunnel, OpensOnlyForTheOwnersChoiceAndAPasswordAndServesTheInternetAsOutside) {
  const std::string first_url = std::string("https://") + kFirstHost;

  // Without the owner's choice of the tunnel nothing opens one, and no start goes without a password.
  json tested = owner("POST", "/settings/domain/test");
  EXPECT_EQ(tested["message"], "No reachable domain endpoint configured yet") << tested.dump();
  json refused = owner("POST", "/settings/domain/tunnel/start");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_NE(refused.value("error", "").find("Set an account password first"), std::string::npos)
      << refused.dump();
  EXPECT_TRUE(tunnel_children().empty());

  json password = owner("POST", "/auth/change-password", R"({"new_password":"a long tunnel passphrase 42"})");
  ASSERT_EQ(password["ok"], true) << password.dump();
  tested = owner("POST", "/settings/domain/test");
  EXPECT_EQ(tested["ok"], false) << "the method is still none: " << tested.dump();
  EXPECT_TRUE(tunnel_children().empty());

  // With the tunnel chosen the domain test opens it and reaches the node through the service.
  ASSERT_EQ(owner("PUT", "/settings/domain", R"({"method":"cloudflare"})")["ok"], true);
  tested = owner("POST", "/settings/domain/test");
  EXPECT_EQ(tested["ok"], true) << tested.dump() << node_->output();
  EXPECT_EQ(tested["message"], "Sivo is reachable at " + first_url);
  ASSERT_EQ(tunnel_children().size(), 1u);
  EXPECT_EQ(owner_setting("public_endpoint"), first_url);
  EXPECT_EQ(owner_setting("public_endpoint_source"), "tunnel");

  const json status = owner("GET", "/api/tunnel/status");
  EXPECT_EQ(status["running"], true) << status.dump();
  EXPECT_EQ(status["url"], first_url);
  EXPECT_EQ(status["preferred_source"], "tunnel");
  const json domain = owner("GET", "/settings/domain");
  EXPECT_EQ(domain["status"], "connected") << domain.dump();
  EXPECT_EQ(domain["status_detail"], first_url);
  EXPECT_EQ(domain["tunnel"]["url"], first_url);
  const json discovery = owner("GET", "/api/discovery/status", "", owner_token());
  EXPECT_EQ(discovery["tunnel"], json({{"endpoint", first_url}, {"running", true}})) << discovery.dump();

  // From the internet the node is outside: a public route answers, a guarded one wants a token,
  // and the owner's local key proves nothing there.
  EXPECT_EQ(through_service(kFirstHost, "/health").status, 200);
  EXPECT_EQ(through_service(kFirstHost, "/api/tunnel/status").status, 401);
  EXPECT_EQ(through_service(kFirstHost, "/api/tunnel/status", {"x-sivo-local-key: " + key_}).status, 401);
  EXPECT_EQ(through_service(kFirstHost, "/api/tunnel/stop", {"x-sivo-local-key: " + key_}).status, 401);
  // Nor does the internet read the host's facts or the list of what the node generated.
  for (const char* path :
       {"/api/system/info", "/api/system", "/api/swarm/system", "/api/doctor", "/api/media/outputs", "/api/health"})
    EXPECT_EQ(through_service(kFirstHost, path).status, 401) << path;

  // The tunnel's address is the owner's: another account of the node is refused its status and
  // finds it in none of its own views.
  const std::string robin_credentials = R"({"username":"robin","password":"robins long phrase 3"})";
  const json robin_made = owner("POST", "/auth/register", robin_credentials);
  const std::string robin = owner("POST", "/auth/login", robin_credentials).value("access_token", "");
  ASSERT_FALSE(robin.empty()) << robin_made.dump();
  owner("GET", "/api/tunnel/status", "", robin);
  EXPECT_EQ(last_status_, 403);
  for (const char* path : {"/settings/domain", "/api/discovery/status", "/api/health"}) {
    const json seen = owner("GET", path, "", robin);
    EXPECT_EQ(last_status_, 200) << path;
    EXPECT_EQ(seen.dump().find(kFirstHost), std::string::npos) << path << " " << seen.dump();
  }

  // The origin listener answers only to the tunnel's own host name.
  const std::string args = tunnel_children().front();
  const uint16_t origin = static_cast<uint16_t>(std::atoi(args.substr(args.rfind(':') + 1).c_str()));
  ASSERT_NE(origin, 0);
  {
    InNamespace inside(net_.ns(0));
    for (const std::string& host :
         {"127.0.0.1:" + std::to_string(origin), std::string("elsewhere.example")}) {
      const auto reply = http_request(origin, "GET", "/health", {{"Host", host}});
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 421) << host;
    }
    const auto reply = http_request(origin, "GET", "/health", {{"Host", kFirstHost}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }

  // A stop ends the child and clears the endpoint.
  const json stopped = owner("POST", "/api/tunnel/stop");
  EXPECT_EQ(stopped, json({{"status", "stopped"}}));
  EXPECT_TRUE(tunnel_children().empty());
  EXPECT_EQ(owner("GET", "/api/tunnel/status")["running"], false);
  EXPECT_EQ(owner_setting("public_endpoint"), "");
  EXPECT_EQ(through_service(kFirstHost, "/health").status, 404) << "the service has no tunnel for it";

  // The owner's own start publishes the next name; the settings stop ends it again.
  const json started = owner("POST", "/api/tunnel/start");
  const std::string second_url = std::string("https://") + kSecondHost;
  EXPECT_EQ(started, json({{"preferred_endpoint", second_url}, {"status", "running"}, {"url", second_url}}))
      << started.dump();
  EXPECT_EQ(through_service(kSecondHost, "/health").status, 200);
  // The owner's health report names the tunnel as the endpoint other devices should use; another
  // account's names none.
  EXPECT_EQ(owner("GET", "/api/health")["public_endpoint"], second_url);
  EXPECT_EQ(owner("GET", "/api/health", "", robin)["public_endpoint"], "");
  EXPECT_EQ(owner("POST", "/settings/domain/tunnel/stop"),
            json({{"message", "Tunnel stopped"}, {"ok", true}}));
  EXPECT_TRUE(tunnel_children().empty());
  EXPECT_NE(node_->output().find("[Tunnel] Public URL: " + second_url), std::string::npos);

  // Another account of the node never opens or closes the tunnel.
  const std::string credentials = R"({"username":"sam","password":"another long phrase 7"})";
  const json registered = owner("POST", "/auth/register", credentials);
  const std::string guest = owner("POST", "/auth/login", credentials).value("access_token", "");
  ASSERT_FALSE(guest.empty()) << registered.dump();
  for (const char* path : {"/api/tunnel/start", "/settings/domain/tunnel/start"}) {
    owner("POST", path, "", guest);
    EXPECT_EQ(last_status_, 403) << path;
  }
  EXPECT_TRUE(tunnel_children().empty());

  // A tunnel still running when the node ends goes with it.
  ASSERT_EQ(owner("POST", "/settings/domain/tunnel/start")["ok"], true);
  const auto children = child_processes(node_->pid());
  pid_t child = 0;
  for (const auto& [pid, line] : children)
    if (line.find("cloudflared tunnel --url") != std::string::npos) child = std::atoi(pid.c_str());
  ASSERT_NE(child, 0);
  ASSERT_TRUE(process_running(child));
  ::kill(node_->pid(), SIGTERM);
  ASSERT_TRUE(node_->wait_exit(30s).has_value()) << node_->output();
  EXPECT_TRUE(wait_until([&] { return !process_running(child); }, 10s))
      << "the tunnel child outlived the node";
}

}  // namespace
}  // namespace sivo::e2e::quick_tunnel
