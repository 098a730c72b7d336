// A reply that is a tool call in the model's own syntax never reaches the person as text: the
// engine is held by a grammar to answer every request with the bare call object a small model
// writes for arithmetic, and the chat socket, POST /api/chat/stream and POST /v1/chat/completions
// (whole and streamed) each show something else: the call is run or taken out.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chat_socket_node.h"

namespace sivo::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kTurnLimit = 120s;
const std::string kCall = R"({"name": "calculate", "arguments": {"expression": "17*23"}})";

class RawCallLive : public ChatSocketNode {
 protected:
  static void SetUpTestSuite() {
    std::string literal;
    for (const char c : kCall) literal += c == '"' ? std::string("\\\"") : std::string(1, c);
    engine_extra_args_ = {"--grammar", "root ::= \"" + literal + "\""};
    ChatSocketNode::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    ChatSocketNode::TearDownTestSuite();
    engine_extra_args_.clear();
  }
};

// Whether the text holds the call, whole or in part.
bool shows_the_call(const std::string& text) {
  return text.find("\"calculate\"") != std::string::npos || text.find("\"arguments\"") != std::string::npos ||
         text.find("{\"name\"") != std::string::npos;
}

// What a page shows once the socket turn is over: the tokens, then each replacement, or the
// final content of "done"; an error's text when nothing else came.
std::string socket_shown(const std::vector<json>& events) {
  std::string shown;
  std::string error;
  for (const json& e : events) {
    const std::string type = e.value("type", "");
    if (type == "token" && e["content"].is_string()) shown += e["content"].get<std::string>();
    if (type == "replace" && e["text"].is_string()) shown = e["text"].get<std::string>();
    if (type == "error" && e["content"].is_string()) error += e["content"].get<std::string>();
    if (type == "done" && e["content"].is_string() && !e["content"].get<std::string>().empty())
      shown = e["content"].get<std::string>();
  }
  return shown.empty() ? error : shown;
}

TEST_F(RawCallLive, ACallInTheModelsOwnSyntaxIsNeverShownOnAnyRoad) {
  const std::string question = "What is 17 times 23?";

  const int64_t socketed = new_conversation("raw call on the socket");
  ASSERT_GT(socketed, 0);
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);
  ASSERT_TRUE(chat->send_json(chat_frame(question, socketed, "raw-call-socket")));
  // The turn ends with "done", or with the error that tells the person nothing usable came.
  std::vector<json> events;
  bool ended = false;
  for (const auto until = std::chrono::steady_clock::now() + kTurnLimit; !ended && std::chrono::steady_clock::now() < until;) {
    const auto event = chat->read_json(kTurnLimit);
    if (!event) break;
    events.push_back(*event);
    ended = event->value("type", "") == "done" || event->value("type", "") == "error";
  }
  ASSERT_TRUE(ended) << node_->output();
  const std::string on_socket = socket_shown(events);
  EXPECT_FALSE(shows_the_call(on_socket)) << on_socket;
  const json rows = messages_of(socketed, 2);
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_FALSE(shows_the_call(rows[1].value("content", ""))) << rows.dump();

  const int64_t streamed = new_conversation("raw call on the stream");
  ASSERT_GT(streamed, 0);
  const json body = {{"conversation_id", streamed},
                     {"request_id", "raw-call-stream"},
                     {"messages", {{{"role", "user"}, {"content", question}}}}};
  const auto stream = http_send(port_, "POST", "/api/chat/stream",
                                {{"x-sivo-local-key", key_}, {"Content-Type", "application/json"}}, body.dump(),
                                kTurnLimit);
  ASSERT_TRUE(stream && stream->status == 200) << node_->output();
  const std::string on_stream = socket_shown(stream_events(stream->body));
  EXPECT_FALSE(shows_the_call(on_stream)) << stream->body;

  for (const bool streaming : {false, true}) {
    SCOPED_TRACE(streaming ? "/v1 streamed" : "/v1 whole");
    const json v1 = {{"model", model_name_},
                     {"stream", streaming},
                     {"messages", {{{"role", "user"}, {"content", question}}}}};
    const auto reply = http_send(port_, "POST", "/v1/chat/completions",
                                 {{"Authorization", "Bearer " + owner_token_}, {"Content-Type", "application/json"}},
                                 v1.dump(), kTurnLimit);
    ASSERT_TRUE(reply) << node_->output();
    // Nothing but the call came, and this road runs no tools: an error that does not show it, or
    // an answer without it.
    std::string text = reply->body;
    if (reply->status == 200 && streaming) {
      text.clear();
      for (const json& chunk : stream_events(reply->body))
        if (chunk.contains("choices") && chunk["choices"][0]["delta"].contains("content") &&
            chunk["choices"][0]["delta"]["content"].is_string())
          text += chunk["choices"][0]["delta"]["content"].get<std::string>();
    } else if (reply->status == 200) {
      text = json::parse(reply->body)["choices"][0]["message"].value("content", "");
    }
    EXPECT_FALSE(shows_the_call(text)) << reply->body;
  }
}

}  // namespace
}  // namespace sivo::e2e
