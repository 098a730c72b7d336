// A cloud provider configured through the provider routes of the built binary: its key is stored
// sealed, and a chat turn through /v1/chat/completions and /api/chat/stream reaches a loopback
// stand-in that, like the real service, answers only the exact key; the key never shows in the
// node's output or in an answer.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/testing/stub_http_server.h"
#include "node_harness.h"
#include "providers/testing/provider_key_check.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kProviderKey = "sk-e2e-Zq81Lm02Pr93St47Uv";

// The stored `model_providers` value of account 1, read from the node's database.
std::string stored_providers(const fs::path& db_file) {
  sqlite3* db = nullptr;
  std::string value;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT value FROM settings WHERE user_id = 1 AND key = 'model_providers'", -1,
                           &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return value;
}

TEST(ProviderKey, ASealedKeyReachesTheProviderOpenedOnEveryChatRoute) {
  std::atomic<int> accepted{0}, refused{0};
  std::mutex seen_mutex;
  std::vector<std::string> seen_auth;
  testing::StubHttpServer provider([&](const testing::StubRequest& r, testing::StubConnection& c) {
    {
      std::lock_guard lock(seen_mutex);
      seen_auth.push_back(r.header("authorization"));
    }
    if (!testing::provider_key_accepted(r, c, "openai-compat", kProviderKey)) {
      ++refused;
      return;
    }
    ++accepted;
    const json body = json::parse(r.body, nullptr, false);
    if (body.is_object() && body.value("stream", false)) {
      c.send_head(200, "text/event-stream");
      c.send("data: " + json{{"choices", {{{"delta", {{"content", "Keyed answer."}}}}}}}.dump() + "\n\n");
      c.send("data: [DONE]\n\n");
      return;
    }
    c.send_response(
        200, "application/json",
        json{{"choices", {{{"message", {{"role", "assistant"}, {"content", "Keyed answer."}}}}}}}.dump());
  });

  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(data, port, free_port()), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string local_key = read_local_key(data);
  auto post = [&](const std::string& path, const json& body) {
    return post_json_with_local_key(port, local_key, path, body.dump());
  };

  auto saved = post_json_with_local_key(port, local_key, "/api/providers",
                                        stand_in_provider_body(provider.port(), kProviderKey));
  ASSERT_TRUE(saved && saved->status == 200) << (saved ? saved->body : node.output());
  const std::string stored = stored_providers(data / "sivora.db");
  EXPECT_NE(stored.find("enc:v1:"), std::string::npos) << stored;
  EXPECT_EQ(stored.find(kProviderKey), std::string::npos) << "the key is stored sealed";

  auto completion =
      post("/v1/chat/completions",
           json{{"model", "standin/m1"}, {"messages", {{{"role", "user"}, {"content", "Hello?"}}}}});
  ASSERT_TRUE(completion.has_value()) << node.output();
  EXPECT_EQ(completion->status, 200) << completion->body;
  const json answer = json::parse(completion->body, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << completion->body;
  EXPECT_EQ(answer["choices"][0]["message"]["content"], "Keyed answer.") << completion->body;
  EXPECT_EQ(accepted.load(), 1) << node.output();

  auto created = post("/api/conversations", json{{"title", "keyed"}});
  ASSERT_TRUE(created && created->status == 200) << (created ? created->body : node.output());
  const int64_t cid = json::parse(created->body)["id"].get<int64_t>();
  auto streamed =
      post("/api/chat/stream", json{{"conversation_id", cid},
                                    {"model", "standin/m1"},
                                    {"messages", {{{"role", "user"}, {"content", "Hello again?"}}}}});
  ASSERT_TRUE(streamed.has_value()) << node.output();
  EXPECT_EQ(streamed->status, 200);
  EXPECT_NE(streamed->body.find(R"("content":"Keyed answer.")"), std::string::npos) << streamed->body;
  EXPECT_EQ(accepted.load(), 2) << node.output();

  EXPECT_EQ(refused.load(), 0);
  {
    std::lock_guard lock(seen_mutex);
    for (const auto& auth : seen_auth) EXPECT_EQ(auth, std::string("Bearer ") + kProviderKey);
  }
  EXPECT_EQ(node.output().find(kProviderKey), std::string::npos);
  EXPECT_EQ(completion->body.find(kProviderKey), std::string::npos);
  EXPECT_EQ(streamed->body.find(kProviderKey), std::string::npos);
}

}  // namespace
}  // namespace sivo::e2e
