// The conversation's prompt stays in the one-slot chat lane from one socket turn to the next, and
// its first turn starts from the prefix the node warmed: the tiny model's long answers are
// continued in several calls and soon push the history past its cap, which used to make the engine
// read most of the conversation again before every first token. The node's own trace line carries
// the engine's count of the prompt tokens it read for the answer.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "chat_socket_node.h"

namespace sivo::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Steady = std::chrono::steady_clock;

constexpr std::string_view kAfterTurnPrefill = "[Prewarm] next turn's prefix after the turn";

struct TraceFigures {
  double prompt_tokens = 0;  // the node's estimate of the whole prompt
  double engine_read = -1;   // the tokens the engine read for the answer
};

// The figures of every "[ChatTrace]" line so far, oldest first.
std::vector<TraceFigures> traces_of(const std::string& output) {
  std::vector<TraceFigures> out;
  const std::regex line(
      R"(\[ChatTrace\][^\n]* prompt_tokens=([0-9]+)[^\n]* engine_prompt_n=Some\(([0-9]+)\))");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it)
    out.push_back({std::stod((*it)[1].str()), std::stod((*it)[2].str())});
  return out;
}

size_t occurrences(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

// Sends one message and reads its events up to "done"; true when it came. `quiet` bounds the wait
// for each next event, `limit` the whole turn.
bool one_turn(WebSocketTestClient& chat, int64_t cid, const std::string& text, const std::string& id,
              Steady::duration quiet, Steady::duration limit) {
  if (!chat.send_json(chat_frame(text, cid, id))) return false;
  const auto deadline = Steady::now() + limit;
  while (Steady::now() < deadline) {
    const std::optional<json> event =
        chat.read_json(std::chrono::duration_cast<std::chrono::milliseconds>(quiet));
    if (!event) return false;
    if (event->value("type", "") == "done") return true;
  }
  return false;
}

// The prompt a full-sized model is given: what is measured is how a long prefix stays cached.
class ChatSocketPrefix : public ChatSocketNode {
 protected:
  static void SetUpTestSuite() {
    node_extra_env_ = {{"SIVO_CHAT_FULL_PROMPT", "1"}};
    ChatSocketNode::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    ChatSocketNode::TearDownTestSuite();
    node_extra_env_.clear();
  }
};

TEST_F(ChatSocketPrefix, LaterTurnsReadOnlyTheirOwnMessage) {
  // The start's warm-ups leave the lane first: the first turn of the new conversation then starts
  // from the warmed prefix of its prompt.
  ASSERT_TRUE(node_->wait_for_line("[Sivo] Prefix cache warmed: sse-identity-system", 120s)) << node_->output();
  const int64_t cid = new_conversation("rivers");
  ASSERT_GT(cid, 0);
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);
  const std::string text = "Write a short paragraph about rivers.";
  constexpr int kTurns = 4;
  // The first turn sets the pace of this machine: the later turns and the prefills after each turn
  // (which read the conversation again) are bounded by it.
  Steady::duration first_turn = 300s;
  for (int turn = 0; turn < kTurns; ++turn) {
    const auto sent = Steady::now();
    ASSERT_TRUE(one_turn(*chat, cid, text, "prefix-" + std::to_string(turn),
                         std::max<Steady::duration>(first_turn, 60s),
                         std::max<Steady::duration>(4 * first_turn, 180s)))
        << node_->output();
    if (turn == 0) first_turn = Steady::now() - sent;
    // The person reads the answer before writing again: the prefill after the turn has time to end
    // (without it, the next turn finds the slot as the answer left it). A prefill that was skipped
    // says so and will not come.
    const auto until = Steady::now() + std::max<Steady::duration>(2 * first_turn, 20s);
    while (Steady::now() < until && occurrences(node_->output(), kAfterTurnPrefill) < size_t(turn + 1) &&
           occurrences(node_->output(), "[Prewarm] skipped") == 0)
      std::this_thread::sleep_for(50ms);
  }
  const std::vector<TraceFigures> traces = traces_of(node_->output());
  ASSERT_EQ(traces.size(), size_t(kTurns)) << node_->output();
  // Each turn reads only its own message and the template's few tokens around it: the first from
  // the prefix the node warmed at its start, the later ones whether their history was cut or the
  // answer before was continued.
  for (int turn = 0; turn < kTurns; ++turn) {
    SCOPED_TRACE(turn);
    if (turn > 0) {
      EXPECT_GT(traces[turn].prompt_tokens, 2000) << "the conversation grew";
    }
    EXPECT_LT(traces[turn].engine_read, 0.05 * traces[turn].prompt_tokens) << node_->output();
  }
  EXPECT_NE(node_->output().find("[HistoryCap] cid=" + std::to_string(cid)), std::string::npos)
      << "the long answers were meant to push the history past its cap";
  // Before each request the node compares the list with the conversation's last one, so a break of
  // the cached prefix is in the log.
  EXPECT_GE(occurrences(node_->output(), "[PromptHead] conversation=" + std::to_string(cid) + " msg#0 "),
            size_t(kTurns))
      << node_->output();
}

}  // namespace
}  // namespace sivo::e2e
