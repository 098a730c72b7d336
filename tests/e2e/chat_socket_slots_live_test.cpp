// Parallel chat slots of the built node: with an engine of four slots, two socket sessions on
// conversations pinned to different slots are answered side by side (their token streams
// overlap in time), and each conversation's slot is still saved after its turn and restored when
// it comes back after another conversation used its slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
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

TEST_F(ChatSocketSlots, ASlotIsSavedAfterItsTurnAndRestoredWhenItsConversationComesBack) {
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

}  // namespace
}  // namespace sivo::e2e
