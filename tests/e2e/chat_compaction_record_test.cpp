// A conversation longer than the chat lane's window is cut to fit; the cuts are stored beside the
// conversation, so after the node restarts the next turn replays the same cuts (and keeps the
// same prompt prefix) instead of cutting afresh, and the record goes when the conversation does.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/testing/stub_http_server.h"
#include "http/testing/websocket_test_client.h"
#include "node_harness.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// A chat lane of an 8192-token window that answers every completion with one short sentence.
testing::StubHttpServer::Handler short_window_lane() {
  return [](const testing::StubRequest& request, testing::StubConnection& c) {
    if (request.target == "/props") {
      c.send_response(200, "application/json", R"({"n_ctx":8192})");
      return;
    }
    if (request.method != "POST" || request.target != "/v1/chat/completions") {
      c.send_response(200, "application/json", R"({"status":"ok","data":[{"id":"standin.gguf"}]})");
      return;
    }
    const json body = json::parse(request.body, nullptr, false);
    if (body.is_object() && body.value("stream", false)) {
      c.send_head(200, "text/event-stream");
      c.send("data: " + json{{"choices", {{{"delta", {{"content", "Noted."}}}}}}}.dump() + "\n\n");
      c.send("data: " + json{{"choices", {{{"delta", json::object()}, {"finish_reason", "stop"}}}}}.dump() +
             "\n\n");
      c.send("data: [DONE]\n\n");
      return;
    }
    c.send_response(200, "application/json",
                    json{{"choices", {{{"message", {{"role", "assistant"}, {"content", "ok"}}}}}}}.dump());
  };
}

// The body of a streamed turn of conversation `cid` whose message is turn `i` of a long diary
// (about 700 tokens).
std::string diary_turn(int64_t cid, int i) {
  std::string text = "Entry " + std::to_string(i) + " of the garden diary:";
  while (text.size() < 2800) text += " the tomatoes by the east wall grew another hand's width";
  return json{{"conversation_id", cid},
              {"model", "standin.gguf"},
              {"messages", {{{"role", "user"}, {"content", text}}}}}
      .dump();
}

// The last "[SSEFit]" line of conversation `cid` in `output`; empty when none.
std::string fit_line(const std::string& output, int64_t cid) {
  const size_t at = output.rfind("[SSEFit] cid=" + std::to_string(cid) + " ");
  if (at == std::string::npos) return "";
  return output.substr(at, output.find('\n', at) - at);
}

TEST(ChatCompactionRecord, TheCutsOfALongConversationSurviveARestartAndGoWithTheConversation) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const fs::path db_file = data / "sivora.db";
  testing::StubHttpServer lane(short_window_lane());
  const uint16_t port = free_port();
  std::optional<NodeProcess> node;
  node.emplace(headless_node_env(data, port, lane.port()), work.path());
  ASSERT_TRUE(node->wait_for_line("[Sivo Server] Headless node running", 30s)) << node->output();
  const std::string key = read_local_key(data);
  auto created = post_json_with_local_key(port, key, "/api/conversations", json{{"title", "Garden"}}.dump());
  ASSERT_TRUE(created && created->status == 200) << node->output();
  const int64_t cid = json::parse(created->body)["id"].get<int64_t>();
  const std::string record_sql =
      "SELECT record FROM conversation_compactions WHERE conversation_id = " + std::to_string(cid);

  // Turn by turn the conversation outgrows the window; the turn that first cuts older turns stores
  // what it cut.
  int entry = 0;
  for (; entry < 16 && fit_line(node->output(), cid).empty(); ++entry) {
    auto turn = post_json_with_local_key(port, key, "/api/chat/stream", diary_turn(cid, entry), 60s);
    ASSERT_TRUE(turn && turn->status == 200) << node->output();
  }
  const std::string first_fit = fit_line(node->output(), cid);
  ASSERT_NE(first_fit, "") << node->output();
  EXPECT_NE(first_fit.find("replayed=false"), std::string::npos) << first_fit;
  const std::vector<std::string> stored = read_node_column(db_file, record_sql);
  ASSERT_EQ(stored.size(), 1u) << node->output();
  const json record = json::parse(stored[0], nullptr, false);
  ASSERT_TRUE(record.is_object()) << stored[0];
  ASSERT_FALSE(record["markers"].empty()) << stored[0];
  EXPECT_EQ(record["markers"][0].value("kind", ""), "dropped") << stored[0];

  // A restarted node replays those cuts on the conversation's next turn.
  node.reset();
  node.emplace(headless_node_env(data, port, lane.port()), work.path());
  ASSERT_TRUE(node->wait_for_line("[Sivo Server] Headless node running", 30s)) << node->output();
  auto again = post_json_with_local_key(port, key, "/api/chat/stream", diary_turn(cid, entry), 60s);
  ASSERT_TRUE(again && again->status == 200) << node->output();
  const std::string replay_fit = fit_line(node->output(), cid);
  ASSERT_NE(replay_fit, "") << node->output();
  EXPECT_NE(replay_fit.find("replayed=true"), std::string::npos) << replay_fit;

  // Deleting the conversation removes its record.
  auto removed =
      http_request(port, "DELETE", "/api/conversations/" + std::to_string(cid), {{"x-sivo-local-key", key}});
  ASSERT_TRUE(removed && removed->status == 200) << node->output();
  EXPECT_TRUE(read_node_column(db_file, record_sql).empty());
}

// A chat lane that answers the handoff's section filing with a filing of its first line, and
// every other request as the short-window lane does.
testing::StubHttpServer::Handler filing_lane() {
  auto plain = short_window_lane();
  return [plain](const testing::StubRequest& request, testing::StubConnection& c) {
    if (request.method == "POST" && request.body.find("File each one by what it DOES") != std::string::npos) {
      const std::string filed = json{{"lines", {{{"i", 0}, {"section", "goal"}}}}}.dump();
      c.send_response(200, "application/json",
                      json{{"content", filed},
                           {"choices", {{{"message", {{"role", "assistant"}, {"content", filed}}}}}}}
                          .dump());
      return;
    }
    plain(request, c);
  };
}

// A socket conversation long enough for a handoff snapshot starts the handoff's background
// section filing on the decision lanes; the node says what the filing filed.
TEST(ChatCompactionRecord, ALongSocketConversationFilesItsHandoffLinesInTheBackground) {
  TempDir work;
  const fs::path data = work.path() / "data";
  testing::StubHttpServer lane(filing_lane());
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(data, port, lane.port()), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  // The chat lane lends its last slot to decision reads.
  ASSERT_TRUE(write_node_setting(data / "sivora.db", 1, "chat_slots", "2"));
  const std::string key = read_local_key(data);
  auto created = post_json_with_local_key(port, key, "/api/conversations", json{{"title", "Invoices"}}.dump());
  ASSERT_TRUE(created && created->status == 200) << node.output();
  const int64_t cid = json::parse(created->body)["id"].get<int64_t>();
  http::Headers local_key;
  local_key.add("x-sivo-local-key", key);
  auto opened = http::testing::connect_websocket(port, "/api/chat/ws", local_key);
  ASSERT_EQ(opened.status, 101) << opened.error;
  auto& socket = *opened.client;
  for (int i = 0; i < 8 && node.output().find("[Handoff] ") == std::string::npos; ++i) {
    ASSERT_TRUE(socket.send_json(json{{"text", "Step " + std::to_string(i) +
                                                   ": we decided to ship the invoice page by Friday; the file "
                                                   "is src/invoice.html and it must keep the dark theme."},
                                      {"cid", cid},
                                      {"client_message_id", "m-" + std::to_string(i)}}));
    ASSERT_TRUE(socket.read_until_type("done", 60s).found) << node.output();
  }
  EXPECT_TRUE(node.wait_for_line("[Handoff] filed 1/", 30s)) << node.output();
}

}  // namespace
}  // namespace sivo::e2e
