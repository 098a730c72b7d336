// Slash commands through the built binary: a "/note" sent over the chat stream is answered by the
// node itself (no model is asked), the note lands in the Notes list and the turn is saved; the
// same command over the OpenAI-compatible endpoint answers as the assistant's message.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "node_harness.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

TEST(ChatCommandsNode, NoteOverTheStreamAndTheCompletionsEndpoint) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(data, port, free_port()), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string key = read_local_key(data);
  auto post = [&](const std::string& path, const json& body) {
    return post_json_with_local_key(port, key, path, body.dump());
  };
  auto created = post("/api/conversations", json{{"title", "notes"}});
  ASSERT_TRUE(created && created->status == 200);
  const int64_t cid = json::parse(created->body)["id"].get<int64_t>();

  auto streamed = post("/api/chat/stream", json{{"conversation_id", cid},
                                                {"messages", {{{"role", "user"}, {"content", "/note buy garden seeds"}}}}});
  ASSERT_TRUE(streamed && streamed->status == 200) << node.output();
  EXPECT_NE(streamed->body.find("saved to the Notes app"), std::string::npos) << streamed->body;
  EXPECT_NE(streamed->body.find("[DONE]"), std::string::npos) << streamed->body;

  auto rows = http_request(port, "GET", "/api/conversations/" + std::to_string(cid) + "/messages",
                           {{"x-sivo-local-key", key}});
  ASSERT_TRUE(rows && rows->status == 200);
  const json messages = json::parse(rows->body);
  ASSERT_EQ(messages.size(), 2u) << rows->body;
  EXPECT_EQ(messages[0]["content"], "/note buy garden seeds");
  EXPECT_NE(messages[1]["content"].get<std::string>().find("buy garden seeds"), std::string::npos);

  auto completed = post("/v1/chat/completions",
                        json{{"messages", {{{"role", "user"}, {"content", "/notes garden"}}}}});
  ASSERT_TRUE(completed && completed->status == 200) << (completed ? completed->body : node.output());
  const json answer = json::parse(completed->body);
  const std::string text = answer["choices"][0]["message"]["content"];
  EXPECT_NE(text.find("| notes found | 1 |"), std::string::npos) << text;
  EXPECT_NE(text.find("buy garden seeds"), std::string::npos) << text;
}

}  // namespace
}  // namespace sivo::e2e
