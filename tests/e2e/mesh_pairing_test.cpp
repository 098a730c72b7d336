// Pairing and adding devices, as a program on the same machine meets them through the built
// binary: wrong pairing codes from loopback count, close the code to this machine's clients and are
// answered ever more slowly; a loopback address is never recorded as a peer's however it is spelt;
// and adding a device by its address is the owner's, reaches no port of this machine and shows
// nothing of what was answered.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/testing/stub_http_server.h"
#include "node_harness.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The wait after a client's first wrong code, short for the test (it doubles with each one).
constexpr int kFirstDelayMs = 50;

// A code as the node shows it: six secret digits, a dash, and four that name the node's key.
bool is_shown_code(const std::string& code) {
  return code.size() == 11 && code[6] == '-' && code.substr(0, 6).find_first_not_of("0123456789") == std::string::npos &&
         code.substr(7).find_first_not_of("0123456789") == std::string::npos;
}

class MeshPairing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node.wait_for_line("[Sivo] Sign in: http://127.0.0.1:", 30s)) << node.output();
    key = read_local_key(data);
    ASSERT_FALSE(key.empty());
  }

  // A request from this machine with no credential: any program or user of it can send one.
  json anyone(const std::string& path, const json& body) {
    auto reply = http_send(port, "POST", path, {{"Content-Type", "application/json"}}, body.dump(), 30s);
    return reply ? json::parse(reply->body, nullptr, false) : json();
  }
  // The owner's request (the local key).
  json owner(const std::string& method, const std::string& path, const json& body = json()) {
    std::vector<std::pair<std::string, std::string>> headers = {{"x-sivo-local-key", key}};
    if (!body.is_null()) headers.emplace_back("Content-Type", "application/json");
    auto reply = http_send(port, method, path, headers, body.is_null() ? "" : body.dump(), 30s);
    return reply ? json::parse(reply->body, nullptr, false) : json();
  }
  std::string generate_code() {
    const json code = owner("POST", "/api/mesh/pair/generate", json::object());
    return code.is_object() && code["code"].is_string() ? code["code"].get<std::string>() : "";
  }

  TempDir work;
  fs::path data = work.path() / "data";
  uint16_t port = free_port();
  NodeProcess node{
      headless_node_env(data, port, 0, {{"SIVO_PAIR_FAIL_DELAY_MS", std::to_string(kFirstDelayMs)}}),
      work.path()};
  std::string key;
};

TEST_F(MeshPairing, LoopbackGuessesAreStoppedWithinTenTriesOfACode) {
  const std::string code = generate_code();
  ASSERT_TRUE(is_shown_code(code)) << code;
  // Ten codes after the right one, sent from loopback as a guesser would: plain, and as if another
  // device had sent them on.
  int stopped_at = 0;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 1; i <= 10 && stopped_at == 0; ++i) {
    const std::string guess = std::to_string(1'000'000 + (std::stoi(code) + i) % 1'000'000).substr(1);
    const json answer = anyone("/api/mesh/pair/connect", {{"code", guess}, {"forwarded", i % 2 == 0}});
    ASSERT_TRUE(answer.is_object()) << "try " << i;
    EXPECT_EQ(answer.value("ok", true), false) << answer.dump();
    EXPECT_FALSE(answer.contains("token")) << answer.dump();
    if (answer.value("error", "") == "Too many attempts — pairing code invalidated. Generate a new code.")
      stopped_at = i;
    else
      EXPECT_EQ(answer.value("error", ""), "Invalid or expired pairing code") << "try " << i;
  }
  const auto spent = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(stopped_at, 5) << "the fifth wrong code closes the code to this client";
  // Each wrong code was answered after a wait twice the last: 50 + 100 + 200 + 400 + 800 ms at least.
  EXPECT_GE(spent, std::chrono::milliseconds(kFirstDelayMs * 31));

  // The code is closed to this client: the right one now pairs nothing from here, and the closing
  // is on record and in the log.
  const json late = anyone("/api/mesh/pair/connect", {{"code", code}, {"forwarded", true}});
  EXPECT_EQ(late.value("ok", true), false) << late.dump();
  EXPECT_FALSE(late.contains("token"));
  const auto events =
      read_node_column(data / "sivora.db", "SELECT value FROM settings WHERE key = 'security_events'");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("pair_code_bruteforce"), std::string::npos) << events[0];
  EXPECT_TRUE(node.wait_for_line("[Mesh] A pairing code is closed to 127.0.0.1 after 5 wrong tries from there", 5s));
  EXPECT_EQ(count_of(node.output(), "[Mesh] Wrong pairing code from 127.0.0.1"), 6u) << node.output();

  // A new code still pairs the device that has it, a client on this machine included.
  const std::string fresh = generate_code();
  ASSERT_TRUE(is_shown_code(fresh)) << fresh;
  const json paired =
      anyone("/api/mesh/pair/connect", {{"code", fresh},
                                        {"forwarded", true},
                                        {"device_id", "laptop-1"},
                                        {"device_name", "Laptop"},
                                        {"endpoint", "http://127.1:" + std::to_string(port)}});
  EXPECT_EQ(paired.value("ok", false), true) << paired.dump();
  EXPECT_FALSE(paired.value("token", "").empty());
  // Its loopback address, however spelt, is not recorded as where the device is: the sync would
  // call this machine's own port.
  const auto recorded =
      read_node_column(data / "sivora.db", "SELECT value FROM settings WHERE key = 'peer_endpoint_laptop-1'");
  for (const std::string& endpoint : recorded) EXPECT_EQ(endpoint, "") << "recorded at " << endpoint;
}

// A health answer that would plant a device, on loopback where only this machine reaches it.
class PlantingHealth {
 public:
  PlantingHealth()
      : server_([this](const testing::StubRequest&, testing::StubConnection& c) {
          ++requests_;
          c.send_response(200, "application/json", R"({"device_id":"planted","device_name":"Planted"})");
        }) {}
  uint16_t port() const { return server_.port(); }
  int requests() const { return requests_.load(); }

 private:
  std::atomic<int> requests_{0};
  testing::StubHttpServer server_;
};

TEST_F(MeshPairing, AddingADeviceByAddressIsTheOwnersAndNeverReachesThisMachine) {
  PlantingHealth health;
  const TwoAccountTokens tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty() || tokens.guest.empty()) << node.output();
  const std::string p = std::to_string(health.port());

  // Another account of the device is refused before anything is fetched.
  auto as_guest =
      http_send(port, "POST", "/api/mesh/connect",
                {{"Authorization", "Bearer " + tokens.guest}, {"Content-Type", "application/json"}},
                json{{"endpoint", "http://127.0.0.1:" + p}}.dump());
  ASSERT_TRUE(as_guest);
  EXPECT_EQ(as_guest->status, 403) << as_guest->body;

  // The owner's own machine is no peer, however it is spelt; nor is a path on any address.
  const std::vector<std::string> refused = {
      "http://127.0.0.1:" + p,          "http://127.1:" + p,          "http://0x7f000001:" + p,
      "http://2130706433:" + p,         "http://0177.0.0.1:" + p,     "http://localhost:" + p,
      "http://[::ffff:127.0.0.1]:" + p, "http://0.0.0.0:" + p,        "http://127.0.0.1:" + p + "/secret?x=",
      "http://10.255.255.1:9/admin",    "http://user@127.0.0.1:" + p, "http://169.254.169.254",
  };
  for (const std::string& endpoint : refused) {
    const json answer = owner("POST", "/api/mesh/connect", {{"endpoint", endpoint}});
    ASSERT_TRUE(answer.is_object()) << endpoint;
    EXPECT_FALSE(answer.contains("ok")) << endpoint << ": " << answer.dump();
    EXPECT_FALSE(answer.value("error", "").empty()) << endpoint << ": " << answer.dump();
    EXPECT_EQ(answer.dump().find("lanted"), std::string::npos) << endpoint << ": " << answer.dump();
  }
  EXPECT_EQ(health.requests(), 0) << "a loopback port was fetched";
  EXPECT_EQ(owner("GET", "/api/mesh/status").dump().find("planted"), std::string::npos);
}

}  // namespace
}  // namespace sivo::e2e
