// What the engine reads for a turn depends on the node's slot path alone: on the tiny model's
// one-slot lane, with the engine's own host-memory prompt cache off (so nothing the engine kept
// from earlier requests can make up for a slot the node left holding other text), a new
// conversation after the start's warm-up reads only what follows the warmed prefix, on the chat
// socket and on POST /api/chat/stream, and a conversation whose slot another conversation took
// in between reads only what follows its own last turn when it is asked again on the same socket.
// The engine's counts reach the node's "[ChatTrace]" and "[SSETrace]" lines.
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

constexpr auto kTurnLimit = 120s;
constexpr auto kWarmLimit = 200s;

// The node's estimate of a turn's whole prompt, and the tokens the engine read for it.
struct Read {
  double prompt = -1;
  double engine = -1;
};

std::vector<Read> reads_in(const std::string& output, const std::regex& line) {
  std::vector<Read> out;
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it)
    out.push_back({std::stod((*it)[1].str()), std::stod((*it)[2].str())});
  return out;
}

std::vector<Read> socket_reads(const std::string& output) {
  static const std::regex line(
      R"(\[ChatTrace\][^\n]* prompt_tokens=([0-9]+)[^\n]* engine_prompt_n=Some\(([0-9]+)\))");
  return reads_in(output, line);
}

std::vector<Read> stream_reads(const std::string& output) {
  static const std::regex line(R"(\[SSETrace\][^\n]* prompt_tokens=([0-9]+) engine_prompt_n=([0-9]+))");
  return reads_in(output, line);
}

class SlotPathLive : public ChatSocketNode {
 protected:
  static void SetUpTestSuite() {
    engine_extra_args_ = short_replies();
    engine_extra_args_.insert(engine_extra_args_.end(), {"--cache-ram", "0"});
    // The full system prompt: a prefix of thousands of tokens, so a re-read shows plainly.
    node_extra_env_ = {{"SIVO_CHAT_FULL_PROMPT", "1"}};
    ChatSocketNode::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    ChatSocketNode::TearDownTestSuite();
    engine_extra_args_.clear();
    node_extra_env_.clear();
  }

  // The socket turn's read, once its trace line is written (after its usage frame).
  static std::optional<Read> socket_turn(WebSocketTestClient& chat, const std::string& text, int64_t cid,
                                         const std::string& id) {
    const size_t before = socket_reads(node_->output()).size();
    if (!chat.send_json(chat_frame(text, cid, id))) return std::nullopt;
    if (!chat.read_until_type("done", kTurnLimit).found) return std::nullopt;
    std::vector<Read> reads;
    if (!wait_until([&] { return (reads = socket_reads(node_->output())).size() > before; }, 20s)) return std::nullopt;
    return reads.back();
  }

  static std::optional<Read> stream_turn(const std::string& text, int64_t cid, const std::string& id) {
    const size_t before = stream_reads(node_->output()).size();
    const json body = {{"conversation_id", cid},
                       {"request_id", id},
                       {"messages", {{{"role", "user"}, {"content", text}}}}};
    const auto reply = http_send(port_, "POST", "/api/chat/stream",
                                 {{"x-sivo-local-key", key_}, {"Content-Type", "application/json"}}, body.dump(),
                                 kTurnLimit);
    if (!reply || reply->status != 200) return std::nullopt;
    std::vector<Read> reads;
    if (!wait_until([&] { return (reads = stream_reads(node_->output())).size() > before; }, 20s)) return std::nullopt;
    return reads.back();
  }
};

// A tenth of the prompt: what follows a warmed prefix or a conversation's own last turn (its
// message, the per-turn notes, the last answer of at most 200 characters) is far less; before the
// slot was taken back, the socket's second turn read nearly its whole prompt.
bool reads_only_its_tail(const Read& read) { return read.engine >= 0 && read.engine * 10 < read.prompt; }

TEST_F(SlotPathLive, EachTurnReadsOnlyWhatFollowsThePrefixItsSlotHoldsWhateverRanBefore) {
  ASSERT_TRUE(node_->wait_for_line("[Warm] saved light preamble KV to disk", kWarmLimit)) << node_->output();
  ASSERT_TRUE(node_->wait_for_line("[Sivo] Prefix cache warmed: sse-identity-system", kWarmLimit))
      << node_->output();

  // A new conversation on the socket, after the warm-up's last prompt has left the slot.
  const int64_t first = new_conversation("slot path: the socket's conversation");
  ASSERT_GT(first, 0);
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);
  const auto opened = socket_turn(*chat, "Tell me about the weather on the coast in spring.", first, "slot-1");
  ASSERT_TRUE(opened) << node_->output();
  EXPECT_TRUE(reads_only_its_tail(*opened))
      << "the socket's new conversation read " << opened->engine << " of " << opened->prompt << "\n"
      << node_->output();

  // Another conversation over the stream takes the one slot.
  const int64_t second = new_conversation("slot path: the stream's conversation");
  ASSERT_GT(second, 0);
  const auto streamed = stream_turn("Tell me about the mountains in winter.", second, "slot-2");
  ASSERT_TRUE(streamed) << node_->output();
  EXPECT_TRUE(reads_only_its_tail(*streamed))
      << "the stream's new conversation read " << streamed->engine << " of " << streamed->prompt << "\n"
      << node_->output();

  // The first conversation again, on the same socket: its own slot comes back before the turn.
  const auto again = socket_turn(*chat, "And what about the autumn there?", first, "slot-3");
  ASSERT_TRUE(again) << node_->output();
  EXPECT_TRUE(reads_only_its_tail(*again))
      << "the socket's second turn read " << again->engine << " of " << again->prompt << "\n"
      << node_->output();
}

// The second question of a conversation reads only what follows its first turn, on the chat
// stream as on the socket, whatever the first message was: a plain question, arithmetic the node
// worked out and handed the model, a fact about the person the node keeps.
TEST_F(SlotPathLive, ASecondQuestionReadsOnlyItsTailOnTheStreamAndTheSocket) {
  ASSERT_TRUE(node_->wait_for_line("[Sivo] Prefix cache warmed: sse-identity-system", kWarmLimit))
      << node_->output();
  struct Case {
    const char* what;
    std::string first;
    std::string second;
  };
  const std::vector<Case> cases = {
      {"a plain question", "Tell me about the rivers of the north.", "And the lakes there?"},
      {"arithmetic", "What is 17 times 23?", "And what is that divided by 17?"},
      {"a fact about the person", "My favourite colour is green.", "What is my favourite colour?"},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (const bool stream : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (stream ? " on the stream" : " on the socket"));
      const std::string id = "tail-" + std::to_string(++n);
      const int64_t cid = new_conversation(id);
      ASSERT_GT(cid, 0);
      std::optional<Read> second;
      if (stream) {
        ASSERT_TRUE(stream_turn(c.first, cid, id + "-1")) << node_->output();
        second = stream_turn(c.second, cid, id + "-2");
      } else {
        auto chat = open_chat(owner_token_);
        ASSERT_TRUE(chat);
        // The node may answer a fact about the person itself, without the model.
        ASSERT_TRUE(chat->send_json(chat_frame(c.first, cid, id + "-1")));
        ASSERT_TRUE(chat->read_until_type("done", kTurnLimit).found) << node_->output();
        second = socket_turn(*chat, c.second, cid, id + "-2");
      }
      ASSERT_TRUE(second) << node_->output();
      EXPECT_TRUE(reads_only_its_tail(*second))
          << "the second question read " << second->engine << " of " << second->prompt << "\n"
          << node_->output();
    }
  }
}

}  // namespace
}  // namespace sivo::e2e
