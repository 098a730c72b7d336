// The chat-lane prewarm of the built node: with an engine of two slots, a "prewarm" frame for the
// viewed conversation prefills that conversation's exact prompt prefix on the chat lane (the node
// says so in its log), and the next message of the conversation is answered as before.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "chat_socket_node.h"

namespace sivo::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class ChatSocketPrewarm : public ChatSocketNode {
 protected:
  static void SetUpTestSuite() {
    // Two slots, each large enough for the conversation's whole prefix: the chat block alone is
    // about 3,300 tokens. The answers are held short: the prefill waits behind the one before.
    engine_extra_args_ = {"-np", "2", "-c", "16384"};
    for (auto& arg : short_replies()) engine_extra_args_.push_back(arg);
    ChatSocketNode::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    ChatSocketNode::TearDownTestSuite();
    engine_extra_args_.clear();
  }
};

TEST_F(ChatSocketPrewarm, TheViewedConversationsPrefixIsPrefilledOnTheChatLane) {
  const int64_t cid = new_conversation("prewarm");
  ASSERT_GT(cid, 0);
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(chat->send_json(chat_frame("tell me about tea", cid, "prewarm-1")));
  ASSERT_TRUE(chat->read_until_type("done", 180s).found) << node_->output();
  // The turn read the whole prompt, as the prefill will: it sets how long the prefill may take here.
  const auto turn = std::chrono::steady_clock::now() - asked;

  // The end-of-turn work may still hold the lane for a moment: a prewarm then stands down
  // silently, so the window asks again, as it does whenever the person comes back to a chat.
  const std::string hot = "[Prewarm] exact prefix for cid=" + std::to_string(cid) + " (";
  ASSERT_TRUE(chat->send_json({{"type", "view"}, {"cid", cid}}));
  bool prefilled = false;
  const auto until =
      std::chrono::steady_clock::now() + std::max<std::chrono::steady_clock::duration>(3 * turn, 60s);
  while (!prefilled && std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(chat->send_json({{"type", "prewarm"}}));
    prefilled = node_->wait_for_line(hot, 500ms);
  }
  ASSERT_TRUE(prefilled) << node_->output();
  EXPECT_EQ(node_->output().find("[Prewarm] standing down"), std::string::npos);
  EXPECT_EQ(node_->output().find("[Prewarm] skipped"), std::string::npos) << node_->output();

  // The conversation goes on after the prefill.
  ASSERT_TRUE(chat->send_json(chat_frame("and about coffee", cid, "prewarm-2")));
  const auto next = chat->read_until_type("done", 180s);
  ASSERT_TRUE(next.found) << node_->output();
  EXPECT_EQ(messages_of(cid, 4).size(), 4u);
}

}  // namespace
}  // namespace sivo::e2e
