// Provider addresses through the built binary: a second account's provider may only be an outside
// address. Its save of a loopback stand-in is refused however the address is spelled, and a record
// already in its list (written before the rule) is never called by the model listing, a chat turn
// or /v1/chat/completions: the stand-in hears nothing. The owner's loopback provider (a local
// engine) is listed and answers.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/testing/stub_http_server.h"
#include "node_harness.h"
#include "private_network.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kReply = "Stand-in answer.";

// An OpenAI-compatible stand-in that counts every request it gets: /v1/models lists "m1" and
// "m2", anything else is answered as a chat completion (streamed when asked).
class CountingProvider {
 public:
  explicit CountingProvider(const std::string& address = "127.0.0.1")
      : server_(
            [this](const testing::StubRequest& r, testing::StubConnection& c) {
              ++requests_;
              if (r.target.starts_with("/v1/models")) {
                c.send_response(200, "application/json", R"({"data":[{"id":"m1"},{"id":"m2"}]})");
                return;
              }
              const json body = json::parse(r.body, nullptr, false);
              if (body.is_object() && body.value("stream", false)) {
                c.send_head(200, "text/event-stream");
                c.send("data: " + json{{"choices", {{{"delta", {{"content", kReply}}}}}}}.dump() + "\n\n");
                c.send("data: [DONE]\n\n");
                return;
              }
              c.send_response(
                  200, "application/json",
                  json{{"choices", {{{"message", {{"role", "assistant"}, {"content", kReply}}}}}}}.dump());
            },
            0, address) {}
  uint16_t port() const { return server_.port(); }
  int requests() const { return requests_.load(); }

 private:
  std::atomic<int> requests_{0};
  testing::StubHttpServer server_;
};

json provider_record(const std::string& api_url) {
  return json{{"id", "standin"},
              {"name", "Stand-in"},
              {"api_url", api_url},
              {"api_key", "sk-e2e"},
              {"provider_type", "openai-compat"},
              {"enabled", true},
              {"models", {"m1"}}};
}

TEST(ProviderAddress, AnotherAccountsProviderNeverReachesLoopbackWhileTheOwnersDoes) {
  CountingProvider provider;
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  // A turn the refused provider sends to the local lane waits for that lane as long as the reload
  // window; this node has no engine, so the window is the shortest.
  NodeProcess node(headless_node_env(data, port, free_port(), {{"SIVO_LOCAL_LANE_RELOAD_WAIT_SECS", "5"}}),
                   work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo] Sign in: http://127.0.0.1:", 30s)) << node.output();
  const TwoAccountTokens tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty() || tokens.guest.empty()) << node.output();

  auto call = [&](const std::string& method, const std::string& path, const std::string& token,
                  const std::string& body = "",
                  std::chrono::milliseconds limit = 60s) -> std::pair<int, std::string> {
    std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer " + token}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto reply = http_send(port, method, path, headers, body, limit);
    if (!reply) return {0, ""};
    return {reply->status, reply->body};
  };

  const std::string p = std::to_string(provider.port());
  const std::vector<std::string> spellings = {
      "http://127.0.0.1:" + p + "/v1",       "http://0x7f000001:" + p + "/v1",
      "http://2130706433:" + p + "/v1",      "http://0177.0.0.1:" + p + "/v1",
      "http://127.1:" + p + "/v1",           "http://[::ffff:127.0.0.1]:" + p + "/v1",
      "http://localhost:" + p + "/v1",       "http://user@127.0.0.1:" + p + "/v1",
      "http://evil#@127.0.0.1:" + p + "/v1", "http://127.0.0.1:" + std::to_string(port) + "/v1",
  };
  for (const auto& url : spellings) {
    auto [status, body] = call("POST", "/api/providers", tokens.guest, provider_record(url).dump());
    EXPECT_EQ(status, 400) << url << ": " << body;
    // The account is told nothing of this machine; only an address's own form is named.
    const std::string told = url.find('#') != std::string::npos
                                 ? "provider address refused: a provider address carries no fragment"
                                 : "could not connect";
    EXPECT_EQ(json::parse(body, nullptr, false).value("error", ""), told) << url << ": " << body;
  }
  auto listed = call("GET", "/api/providers", tokens.guest);
  ASSERT_EQ(listed.first, 200) << listed.second;
  EXPECT_EQ(listed.second.find("standin"), std::string::npos)
      << "nothing refused was stored: " << listed.second;

  // A record already in the guest's list, as an older node stored it.
  const fs::path db_file = data / "sivora.db";
  const auto guest_ids = read_node_column(db_file, "SELECT id FROM users WHERE username = 'sam'");
  ASSERT_EQ(guest_ids.size(), 1u);
  ASSERT_TRUE(write_node_setting(db_file, std::stoll(guest_ids[0]), "model_providers",
                                 json::array({provider_record("http://0x7f000001:" + p + "/v1")}).dump()));
  auto models = call("GET", "/api/providers/standin/models", tokens.guest);
  EXPECT_EQ(models.first, 200);
  EXPECT_NE(models.second.find("\"error\""), std::string::npos) << models.second;
  EXPECT_EQ(models.second.find("m2"), std::string::npos) << models.second;

  const json turn = {{"model", "standin/m1"}, {"messages", {{{"role", "user"}, {"content", "Hello?"}}}}};
  auto completion = call("POST", "/v1/chat/completions", tokens.guest, turn.dump());
  EXPECT_NE(completion.first, 0);
  EXPECT_EQ(completion.second.find(kReply), std::string::npos) << completion.second;

  auto created = call("POST", "/api/conversations", tokens.guest, json{{"title", "outside"}}.dump());
  ASSERT_EQ(created.first, 200) << created.second;
  json stream_body = turn;
  stream_body["conversation_id"] = json::parse(created.second)["id"];
  // The refused provider sends the turn to the local fallback, which this node has no engine for:
  // what the stream said in its first seconds is enough.
  auto streamed = call("POST", "/api/chat/stream", tokens.guest, stream_body.dump(), 5s);
  EXPECT_EQ(streamed.first, 200);
  EXPECT_NE(streamed.second.find(R"("from":"standin/m1","stage":"model_fallback")"), std::string::npos)
      << streamed.second;
  EXPECT_EQ(streamed.second.find(kReply), std::string::npos) << streamed.second;
  EXPECT_EQ(provider.requests(), 0) << "the stand-in was reached by another account's provider";

  // The owner may point a provider at a loopback engine, and it answers.
  auto saved =
      call("POST", "/api/providers", tokens.owner, provider_record("http://127.0.0.1:" + p + "/v1").dump());
  ASSERT_EQ(saved.first, 200) << saved.second;
  auto owner_models = call("GET", "/api/providers/standin/models", tokens.owner);
  EXPECT_NE(owner_models.second.find("m2"), std::string::npos) << owner_models.second;
  auto owner_completion = call("POST", "/v1/chat/completions", tokens.owner, turn.dump());
  EXPECT_EQ(owner_completion.first, 200) << owner_completion.second;
  EXPECT_NE(owner_completion.second.find(kReply), std::string::npos) << owner_completion.second;
  EXPECT_EQ(provider.requests(), 2) << node.output();
}

// On a machine whose interface carries a public-looking address, a provider listening on all its
// interfaces is the machine itself: another account's save of it there is told only "could not
// connect", a record already stored there lists no models and the provider hears nothing, while a
// provider on another host of that network is saved and answers.
TEST(ProviderAddress, AnotherAccountsProviderAtThisMachinesOwnAddressCouldNotConnect) {
  const std::string entered = enter_private_network(kPublicStandIn);
  ASSERT_TRUE(entered.empty()) << entered;
  CountingProvider on_this_machine("0.0.0.0");
  to_public_side();
  CountingProvider elsewhere(kPublicStandIn);
  to_node_side();
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(data, port, free_port()), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo] Sign in: http://127.0.0.1:", 30s)) << node.output();
  const TwoAccountTokens tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty() || tokens.guest.empty()) << node.output();
  auto call = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer " + tokens.guest}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto reply = http_send(port, method, path, headers, body, 30s);
    return reply ? std::make_pair(reply->status, json::parse(reply->body, nullptr, false))
                 : std::make_pair(0, json());
  };

  const std::string own =
      "http://" + std::string(kNodeAddress) + ":" + std::to_string(on_this_machine.port()) + "/v1";
  const auto refused = call("POST", "/api/providers", provider_record(own).dump());
  EXPECT_EQ(refused.first, 400) << refused.second;
  EXPECT_EQ(refused.second, json({{"error", "could not connect"}}));

  const auto guest_ids = read_node_column(data / "sivora.db", "SELECT id FROM users WHERE username = 'sam'");
  ASSERT_EQ(guest_ids.size(), 1u);
  ASSERT_TRUE(write_node_setting(data / "sivora.db", std::stoll(guest_ids[0]), "model_providers",
                                 json::array({provider_record(own)}).dump()));
  const auto listed = call("GET", "/api/providers/standin/models");
  EXPECT_EQ(listed.second.value("error", ""), "could not connect") << listed.second;
  EXPECT_EQ(listed.second.dump().find("m2"), std::string::npos) << listed.second;
  EXPECT_EQ(on_this_machine.requests(), 0) << "another account's provider reached this machine";

  const std::string outside =
      "http://" + std::string(kPublicStandIn) + ":" + std::to_string(elsewhere.port()) + "/v1";
  const auto saved = call("POST", "/api/providers", provider_record(outside).dump());
  ASSERT_EQ(saved.first, 200) << saved.second;
  const auto models = call("GET", "/api/providers/standin/models");
  EXPECT_NE(models.second.dump().find("m2"), std::string::npos) << models.second;
  EXPECT_EQ(elsewhere.requests(), 1);
}

}  // namespace
}  // namespace sivo::e2e
