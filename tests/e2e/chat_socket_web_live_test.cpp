// The web step of a socket turn through the built binary and the real engine with the tiny model:
// a message with the web switch on goes through the clock and weather readers and the web-need
// gate (the node's log shows each decision) and still ends in exactly one "done" with an answer.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "chat_socket_node.h"

namespace sivo::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The turn is read to its end and needs an answer, not a long one: the engine holds its replies
// short.
class ChatSocketWebLive : public ChatSocketNode {
 protected:
  static void SetUpTestSuite() {
    engine_extra_args_ = short_replies();
    ChatSocketNode::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    ChatSocketNode::TearDownTestSuite();
    engine_extra_args_.clear();
  }
};

TEST_F(ChatSocketWebLive, AWebSwitchTurnPassesTheGateAndEndsInOneDone) {
  const int64_t cid = new_conversation("web switch");
  ASSERT_GT(cid, 0);
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);
  json frame = chat_frame("Who won the most recent chess world championship?", cid, "web-1");
  frame["web"] = true;
  ASSERT_TRUE(chat->send_json(frame));
  const auto turn = chat->read_until_type("done", 180s);
  ASSERT_TRUE(turn.found) << node_->output();
  EXPECT_EQ(count_of(turn.events, "done"), 1u);
  EXPECT_EQ(chat->read_text(1s), std::nullopt);
  // The switch was on: no auto-enable notice.
  for (const json& e : turn.events)
    EXPECT_NE(e.value("content", ""), "Auto-enabling web research for this request.\n") << e.dump();

  const std::string log = node_->output();
  EXPECT_NE(log.find("[Route] weather+clock judged together in "), std::string::npos) << log;
  // The gate decided one way or the other; a search, when it ran, told the client.
  const bool searched = count_of(turn.events, "web_searching") == 1;
  const bool gated =
      log.find("[Route] web-need gate unavailable - ") != std::string::npos ||
      log.find("[Route] web search skipped - answerable from what is already in hand") != std::string::npos;
  EXPECT_TRUE(searched || gated) << log;
  const json rows = messages_of(cid, 2);
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_EQ(rows[1]["role"], "assistant");
}

}  // namespace
}  // namespace sivo::e2e
