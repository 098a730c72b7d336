// A new conversation starts from the prefix the node warmed at its start: the warm-up builds its
// prompt with the very function a new conversation's first turn builds its own with, so on the
// set-up's real chat model (SmolLM2-135M-Instruct) the engine reads only the turn's own words for
// the first message of a new conversation, over the chat socket and over POST /api/chat/stream.
// The engine's own count of the prompt tokens it read reaches the client in the stream's usage
// event and the node's "[ChatTrace]" line for the socket.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "chat_socket_node.h"

namespace sivo::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kFirstTurnLimit = 240s;
// The warm-up reads the whole chat system prompt on one engine thread.
constexpr auto kWarmLimit = 240s;
// A short question the model answers in a sentence, without the loop cut or a second call.
const std::string kGreeting = "What is the capital of France?";

// What the engine read for a turn against the whole prompt the node sent.
struct PromptRead {
  double prompt_tokens = -1;  // the node's estimate of the whole prompt
  double engine_read = -1;    // the tokens the engine evaluated for the answer
};

// The last "[ChatTrace]" line's figures.
std::optional<PromptRead> last_socket_trace(const std::string& output) {
  const std::regex line(
      R"(\[ChatTrace\][^\n]* prompt_tokens=([0-9]+)[^\n]* engine_prompt_n=Some\(([0-9]+)\))");
  std::optional<PromptRead> last;
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it)
    last = PromptRead{std::stod((*it)[1].str()), std::stod((*it)[2].str())};
  return last;
}

// The last "[SSETrace]" line's figures.
std::optional<PromptRead> last_stream_trace(const std::string& output) {
  const std::regex line(R"(\[SSETrace\][^\n]* prompt_tokens=([0-9]+) engine_prompt_n=([0-9]+))");
  std::optional<PromptRead> last;
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it)
    last = PromptRead{std::stod((*it)[1].str()), std::stod((*it)[2].str())};
  return last;
}

class WarmPrefixLive : public RealChatModelNode {
 protected:
  // Waits until the start's warm-ups have left the lane: both preambles read and saved, and the
  // prompt-cache warm-up after them.
  static bool warmed() {
    return node_->wait_for_line("[Warm] saved light preamble KV to disk", kWarmLimit) &&
           node_->wait_for_line("[Sivo] Prefix cache warmed", kWarmLimit);
  }
};

// The first message of a new conversation on each transport reads only what follows the warmed
// prefix: the message, the per-turn notes, the template's turn marks. Before the warm-up built its
// prompt with the turns' own builder, the engine read nearly the whole prompt on both.
TEST_F(WarmPrefixLive, ANewConversationsFirstTurnReadsOnlyWhatFollowsTheWarmedPrefix) {
  ASSERT_TRUE(warmed()) << node_->output();

  // The stream first: nothing but the warm-up has used the lane.
  const int64_t streamed = new_conversation("warm prefix over the stream");
  ASSERT_GT(streamed, 0);
  const json body = {{"conversation_id", streamed},
                     {"request_id", "warm-prefix-stream-1"},
                     {"messages", {{{"role", "user"}, {"content", kGreeting}}}}};
  std::vector<std::pair<std::string, std::string>> headers = {{"x-sivo-local-key", key_},
                                                              {"Content-Type", "application/json"}};
  const auto reply = http_send(port_, "POST", "/api/chat/stream", headers, body.dump(), kFirstTurnLimit);
  ASSERT_TRUE(reply.has_value()) << node_->output();
  ASSERT_EQ(reply->status, 200) << reply->body;
  json usage;
  for (const json& event : stream_events(reply->body))
    if (event.value("type", "") == "usage") usage = event;
  ASSERT_TRUE(usage.contains("engine_prompt_n") && usage["engine_prompt_n"].is_number()) << reply->body;
  std::optional<PromptRead> stream;
  EXPECT_TRUE(wait_until([&] { return (stream = last_stream_trace(node_->output())).has_value(); }, 20s));
  ASSERT_TRUE(stream) << node_->output();
  EXPECT_EQ(stream->engine_read, usage["engine_prompt_n"].get<double>());

  // Then the socket, on another new conversation.
  const int64_t socketed = new_conversation("warm prefix over the socket");
  ASSERT_GT(socketed, 0);
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);
  ASSERT_TRUE(chat->send_json(chat_frame(kGreeting, socketed, "warm-prefix-socket-1")));
  const auto turn = chat->read_until_type("usage", kFirstTurnLimit);
  ASSERT_TRUE(turn.found) << node_->output();
  // The turn's trace line is written as its accounting closes, which may come after the usage frame.
  std::optional<PromptRead> socket;
  EXPECT_TRUE(wait_until([&] { return (socket = last_socket_trace(node_->output())).has_value(); }, 20s));
  ASSERT_TRUE(socket) << node_->output();

  // The warmed prefix is the system prompt (for a model this small, its short form); what the
  // engine reads after it is the greeting in its template turn and a few notes, however long the
  // prompt before it is (before the warm-up matched, the socket read 1,934 tokens).
  constexpr double kAfterThePrefix = 40;
  EXPECT_LE(stream->engine_read, kAfterThePrefix)
      << "the stream read " << stream->engine_read << " of " << stream->prompt_tokens << "\n" << node_->output();
  EXPECT_LE(socket->engine_read, kAfterThePrefix)
      << "the socket read " << socket->engine_read << " of " << socket->prompt_tokens << "\n" << node_->output();
  EXPECT_LT(stream->engine_read, stream->prompt_tokens);
  EXPECT_LT(socket->engine_read, socket->prompt_tokens);
}

}  // namespace
}  // namespace sivo::e2e
