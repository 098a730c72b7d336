// The opening of a socket chat turn through the built binary and the real engine with the tiny
// model: a long message gets its thought before the answer (or the node says why none was shown),
// the desktop-route read runs beside the turn, and a message stating a fact about the person ends
// in one "done" whichever way the pre-think read took it, with the stored reply matching what the
// client was shown. The tiny model's words are noise: only events, log lines and rows are read.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chat_socket_node.h"

namespace sivo::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kOpeningTurnLimit = 240s;

std::string opening_dump(const std::vector<json>& events) {
  std::string out;
  for (const auto& e : events) out += e.dump().substr(0, 300) + "\n";
  return out;
}

// The answers are held short: only how a turn opens and ends is read, and each turn would
// otherwise wait behind the whole of the one before.
class ChatSocketOpeningLive : public ChatSocketNode {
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

TEST_F(ChatSocketOpeningLive, ALongMessageShowsAThoughtFirstAndTheDesktopRouteReadRuns) {
  const int64_t cid = new_conversation("long message");
  ASSERT_GT(cid, 0);
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);
  std::string message = "Please read these notes and tell me what they are about:";
  while (message.size() < 1400) message += " the quarterly garden plan lists tomatoes, beans and herbs;";
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(chat->send_json(chat_frame(message, cid, "opening-long")));
  const auto turn = chat->read_until_type("done", kOpeningTurnLimit);
  ASSERT_TRUE(turn.found) << opening_dump(turn.events) << node_->output();
  EXPECT_EQ(count_of(turn.events, "done"), 1u);
  // The reads beside the turn are reads of the model too: on this machine each may end up to about
  // a turn's time after the turn's own end.
  const auto beside = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max<std::chrono::steady_clock::duration>(std::chrono::steady_clock::now() - asked, 10s));

  std::vector<std::string> thoughts;
  for (const json& e : turn.events)
    if (e.value("type", "") == "thinking_delta" && e["text"].is_string()) thoughts.push_back(e["text"]);
  if (!thoughts.empty()) {
    // The first thought is the turn's own, shown before any of the answer's tokens.
    const std::vector<std::string> types = types_of(turn.events);
    const auto first_thought = std::find(types.begin(), types.end(), "thinking_delta");
    const auto first_token = std::find(types.begin(), types.end(), "token");
    EXPECT_LT(first_thought - types.begin(), first_token - types.begin()) << opening_dump(turn.events);
    EXPECT_EQ(thoughts[0].find("<tool_call"), std::string::npos) << thoughts[0];
    EXPECT_FALSE(thoughts[0].empty());
    EXPECT_TRUE(node_->wait_for_line("[PreRead] turn start: ", beside)) << node_->output();
    // One pre-read per turn: the answer's own ("... for ~N new tokens") is not made after it.
    const std::string log = node_->output();
    const std::string after = log.substr(log.rfind("[PreRead] turn start: "));
    EXPECT_EQ(after.find("[PreRead] no thought in"), std::string::npos) << after;
    EXPECT_EQ(after.find("ms for ~"), std::string::npos) << after;
  } else {
    // The lane gave no usable sentence: the node says so.
    const bool said = node_->wait_for_line("[PreRead] empty thought", beside) ||
                      node_->output().find("[PreRead] discarded an echo") != std::string::npos ||
                      node_->output().find("[PreRead] lane answered") != std::string::npos ||
                      node_->output().find("[PreRead] lane error") != std::string::npos;
    EXPECT_TRUE(said) << node_->output();
  }
  // The desktop-route read ran beside the turn and ended with one of its lines.
  EXPECT_TRUE(node_->wait_for_line("[DesktopRoute] ", beside)) << node_->output();
  const json rows = messages_of(cid, 2);
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_EQ(rows[0]["content"], message);
}

TEST_F(ChatSocketOpeningLive, AFactAboutThePersonEndsInOneDoneAndTheShownReplyIsStored) {
  const int64_t cid = new_conversation("a fact");
  ASSERT_GT(cid, 0);
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);
  ASSERT_TRUE(chat->send_json(chat_frame("My dog is called Rex", cid, "opening-fact")));
  const auto turn = chat->read_until_type("done", kOpeningTurnLimit);
  ASSERT_TRUE(turn.found) << opening_dump(turn.events) << node_->output();
  ASSERT_EQ(count_of(turn.events, "done"), 1u);
  const json& done = turn.events.back();
  size_t routed = 0;  // the triage status of a routed turn
  for (const json& e : turn.events)
    if (e.value("type", "") == "response_status" && e.contains("stage1_triage")) ++routed;
  const json rows = messages_of(cid, 2);
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  if (done.value("source", "") == "learned-facts") {
    // Answered from the saved facts: no model stream, the confirmation is the stored reply.
    EXPECT_EQ(count_of(turn.events, "token"), 0u) << opening_dump(turn.events);
    EXPECT_EQ(routed, 0u) << opening_dump(turn.events);
    EXPECT_FALSE(done.value("content", "").empty());
    EXPECT_EQ(rows[1]["content"], done["content"]);
    EXPECT_TRUE(node_->wait_for_line("[Memory] saved ", 10s)) << node_->output();
  } else {
    // The read took it for something else: routed and answered like any message.
    EXPECT_EQ(routed, 1u) << opening_dump(turn.events);
    EXPECT_EQ(rows[1]["role"], "assistant");
  }
}

}  // namespace
}  // namespace sivo::e2e
