// Parallel chat slots of the built node: with an engine of four slots, two socket sessions on
// conversations pinned to different slots are answered side by side (their token streams
// overlap in time), and each conversation's slot is still saved after its turn and restored when
// it comes back after another conversation used its slot; a socket turn sent while a request to
// the node's completions route streams is answered after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chat_socket_node.h"

namespace sivo::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Steady = std::chrono::steady_clock;

class ChatSocketSlots : public ChatSocketNode {
 protected:
  static void SetUpTestSuite() {
    // Four slots, each with room for the chat block (about 3,300 tokens) and a long answer.
    engine_extra_args_ = {"-np", "4", "-c", "32768"};
    ChatSocketNode::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    ChatSocketNode::TearDownTestSuite();
    engine_extra_args_.clear();
  }
};

// When each token of one turn arrived, and whether the turn ended with "done".
struct TokenTimes {
  std::vector<Steady::time_point> tokens;
  bool done = false;
  std::string seen;
};

TokenTimes read_turn(WebSocketTestClient& chat, Steady::time_point deadline) {
  TokenTimes out;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
    const auto event = left.count() > 0 ? chat.read_json(left) : std::nullopt;
    if (!event) return out;
    const std::string type = event->is_object() ? event->value("type", "") : "";
    if (out.seen.size() < 300) out.seen += type + " ";
    if (type == "token") out.tokens.push_back(Steady::now());
    if (type == "done") {
      out.done = true;
      return out;
    }
  }
}

// How often the arrivals switch from one stream to the other, both merged in time order: once
// when one answer follows the other, many times when they are streamed side by side.
size_t stream_switches(const TokenTimes& a, const TokenTimes& b) {
  std::vector<std::pair<Steady::time_point, int>> merged;
  for (const auto& t : a.tokens) merged.emplace_back(t, 0);
  for (const auto& t : b.tokens) merged.emplace_back(t, 1);
  std::sort(merged.begin(), merged.end());
  size_t switches = 0;
  for (size_t i = 1; i < merged.size(); ++i)
    if (merged[i].second != merged[i - 1].second) ++switches;
  return switches;
}

TEST_F(ChatSocketSlots, TwoSessionsOnDifferentSlotsAreAnsweredSideBySide) {
  // Consecutive conversations sit on different slots (the id modulo three conversation slots).
  const int64_t first = new_conversation("side by side one");
  const int64_t second = new_conversation("side by side two");
  ASSERT_GT(first, 0);
  ASSERT_EQ(second, first + 1);
  auto a = open_chat(owner_token_);
  auto b = open_chat(owner_token_);
  ASSERT_TRUE(a && b);

  // A warm-up turn each, so the overlap below is of answers, not of the first prefill.
  for (auto [chat, cid] : {std::pair{a.get(), first}, std::pair{b.get(), second}}) {
    ASSERT_TRUE(chat->send_json(chat_frame("Say hello.", cid, "warm-" + std::to_string(cid))));
    ASSERT_TRUE(chat->read_until_type("done", 180s).found) << node_->output();
  }

  // Each turn's routing reads run on the one decision slot before its answer, so the two answers
  // start seconds apart, and the tiny model answers in a few seconds: a round may show one answer
  // over before the other begins, which proves nothing either way. The pair is asked again, up to
  // four rounds, until the answers meet. Answered one after the other, they never would: their
  // streams would switch once or twice (a last piece of one flushed late) in every round.
  const std::string ask = "Tell me a long story about a lighthouse keeper and the sea.";
  size_t rounds = 0;
  size_t best = 0;
  std::string report;
  while (rounds < 4) {
    ++rounds;
    const auto deadline = Steady::now() + 240s;
    const std::string round = std::to_string(rounds);
    TokenTimes ta, tb;
    std::thread reader_a([&] {
      if (a->send_json(chat_frame(ask, first, "long-a" + round))) ta = read_turn(*a, deadline);
    });
    std::thread reader_b([&] {
      if (b->send_json(chat_frame(ask, second, "long-b" + round))) tb = read_turn(*b, deadline);
    });
    reader_a.join();
    reader_b.join();
    ASSERT_TRUE(ta.done) << ta.seen << "\n" << node_->output();
    ASSERT_TRUE(tb.done) << tb.seen << "\n" << node_->output();
    if (ta.tokens.empty() || tb.tokens.empty()) continue;
    const size_t switches = stream_switches(ta, tb);
    const auto t0 = std::min(ta.tokens.front(), tb.tokens.front());
    auto ms = [t0](Steady::time_point t) {
      return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t - t0).count());
    };
    report += "round " + round + ": " + std::to_string(switches) + " switches, a " +
              std::to_string(ta.tokens.size()) + " tokens from " + ms(ta.tokens.front()) + " to " +
              ms(ta.tokens.back()) + " ms, b " + std::to_string(tb.tokens.size()) + " tokens from " +
              ms(tb.tokens.front()) + " to " + ms(tb.tokens.back()) + " ms\n";
    best = std::max(best, switches);
    if (best >= 50) break;
  }
  EXPECT_GE(best, 50u) << "the two answers were never streamed side by side:\n" << report << node_->output();
  const size_t saved = 2 + 2 * rounds;
  EXPECT_EQ(messages_of(first, saved).size(), saved);
  EXPECT_EQ(messages_of(second, saved).size(), saved);
}

// The same engine with its replies held short: the slot files are about whose turn came last,
// not about how long it ran.
class ChatSocketSlotFiles : public ChatSocketNode {
 protected:
  static void SetUpTestSuite() {
    engine_extra_args_ = {"-np", "4", "-c", "32768"};
    for (auto& arg : short_replies()) engine_extra_args_.push_back(arg);
    ChatSocketNode::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    ChatSocketNode::TearDownTestSuite();
    engine_extra_args_.clear();
  }
};

TEST_F(ChatSocketSlotFiles, ASlotIsSavedAfterItsTurnAndRestoredWhenItsConversationComesBack) {
  // Three conversation slots: `back` takes `home`'s slot, so `home` comes back from its file.
  const int64_t home = new_conversation("slot home");
  ASSERT_GT(home, 0);
  int64_t back = 0;
  while (back == 0 || back % 3 != home % 3) back = new_conversation("slot borrower");
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);
  const std::string saved = "[SlotPersist] saved KV for cid=" + std::to_string(home) + " ";
  const std::string restored = "[SlotPersist] restored KV for cid=" + std::to_string(home) + " ";

  ASSERT_TRUE(chat->send_json(chat_frame("Name a colour.", home, "home-1")));
  ASSERT_TRUE(chat->read_until_type("done", 180s).found) << node_->output();
  ASSERT_TRUE(node_->wait_for_line(saved, 60s)) << node_->output();

  ASSERT_TRUE(chat->send_json(chat_frame("Name a fruit.", back, "back-1")));
  ASSERT_TRUE(chat->read_until_type("done", 180s).found) << node_->output();

  ASSERT_TRUE(chat->send_json(chat_frame("Name a tree.", home, "home-2")));
  ASSERT_TRUE(chat->read_until_type("done", 180s).found) << node_->output();
  ASSERT_TRUE(node_->wait_for_line(restored, 30s)) << node_->output();
  EXPECT_EQ(messages_of(home, 4).size(), 4u);
}

// The node's own completions route sends to the same engine as the socket turns. An outside
// client's streamed request pins no slot, so it holds the whole engine while it streams: a socket
// turn sent meanwhile (its reads and its answer pinned to slots of the four) starts answering only
// after the relay's answer ended, and both complete. Were the relay sent without its turn, the
// socket turn would take a free slot and answer beside it.
TEST_F(ChatSocketSlots, ASocketTurnSentWhileACompletionsRequestStreamsIsAnsweredAfterIt) {
  const int64_t cid = new_conversation("turn after the relay");
  ASSERT_GT(cid, 0);
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);
  ASSERT_TRUE(chat->send_json(chat_frame("Say hello.", cid, "relay-warm")));
  ASSERT_TRUE(chat->read_until_type("done", 180s).found) << node_->output();

  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Authorization", "Bearer " + owner_token_}, {"Content-Type", "application/json"}};
  // The tiny model may stop early; a round counts only when the relay streamed for a while after
  // the socket turn was sent, and up to three rounds are tried with longer answers.
  std::string report;
  bool shown = false;
  for (int round = 1; round <= 3 && !shown; ++round) {
    const std::string relay_body = json{
        {"messages",
         json::array({json{{"role", "user"}, {"content", "Write a very long story about the sea."}}})},
        {"stream", true},
        {"max_tokens", 2000 * round}}.dump();
    const Steady::time_point asked = Steady::now();
    std::optional<HttpReply> relay;
    Steady::time_point relay_done;
    std::thread client([&] {
      relay = http_send(port_, "POST", "/v1/chat/completions", headers, relay_body, 240s);
      relay_done = Steady::now();
    });
    // The relay reaches the engine within a few hundred milliseconds (no Ollama answers here).
    std::this_thread::sleep_for(500ms);
    const Steady::time_point sent = Steady::now();
    const std::string id = "relay-turn-" + std::to_string(round);
    ASSERT_TRUE(chat->send_json(chat_frame("Name a colour.", cid, id)));
    const TokenTimes turn = read_turn(*chat, Steady::now() + 240s);
    client.join();
    ASSERT_TRUE(turn.done) << turn.seen << "\n" << node_->output();
    ASSERT_TRUE(relay) << node_->output();
    ASSERT_EQ(relay->status, 200) << relay->body << "\n" << node_->output();
    EXPECT_NE(relay->body.find("\"content\""), std::string::npos) << relay->body;
    EXPECT_NE(relay->body.find("data: [DONE]"), std::string::npos) << relay->body;
    ASSERT_FALSE(turn.tokens.empty()) << turn.seen;
    auto ms = [asked](Steady::time_point t) {
      return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t - asked).count());
    };
    report += "round " + std::to_string(round) + ": the turn sent at " + ms(sent) +
              " ms, its first token at " + ms(turn.tokens.front()) + " ms, the relay done at " +
              ms(relay_done) + " ms\n";
    EXPECT_GT(turn.tokens.front(), relay_done) << "the turn was answered beside the relay:\n"
                                               << report << node_->output();
    // Answered beside each other, the turn's first token would come within about two seconds.
    shown = relay_done - sent > 4s;
  }
  EXPECT_TRUE(shown) << "no relay streamed long enough after the turn was sent:\n" << report;
  std::cout << report;
}

}  // namespace
}  // namespace sivo::e2e
