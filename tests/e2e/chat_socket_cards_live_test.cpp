// Answer cards through the built binary and the real engine with the tiny model, on a chat lane of
// two slots so that side calls have a decision slot of their own: a long answer is handed to the
// card writer, which either adds its card (shown as a "delta" and kept in the saved reply) or
// withdraws its preview; the turn still ends in one "done".
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "chat_socket_node.h"

namespace sivo::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class ChatSocketCardsLive : public ChatSocketNode {
 protected:
  static void SetUpTestSuite() {
    engine_extra_args_ = {"-np", "2"};
    ChatSocketNode::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    ChatSocketNode::TearDownTestSuite();
    engine_extra_args_.clear();
  }
};

TEST_F(ChatSocketCardsLive, ALongAnswerGoesToTheCardWriterAndEndsInOneDone) {
  const int64_t cid = new_conversation("cards");
  ASSERT_GT(cid, 0);
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);
  ASSERT_TRUE(chat->send_json(chat_frame(
      "Compare three laptops in detail: their prices, weights, screen sizes and battery lives.", cid, "card-1")));
  const auto turn = chat->read_until_type("done", 240s);
  ASSERT_TRUE(turn.found) << node_->output();
  EXPECT_EQ(count_of(turn.events, "done"), 1u);
  const std::string shown = joined_tokens(turn.events);
  ASSERT_GE(shown.size(), 120u) << shown;

  size_t cards = 0;
  size_t withdrawn = 0;
  std::string card;
  for (const json& e : turn.events) {
    if (e.value("type", "") == "delta" && e.value("content", "").find("```sivo-widget") != std::string::npos) {
      ++cards;
      card = e["content"];
    }
    if (e.value("type", "") == "card_live" && e.contains("data") && e["data"].is_null()) ++withdrawn;
  }
  EXPECT_EQ(cards + withdrawn, 1u) << node_->output();
  const json rows = messages_of(cid, 2);
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  const std::string saved = rows[1].value("content", "");
  // A quality rewrite replaces the whole answer, card included; otherwise the card is saved with it.
  std::string source;
  for (const json& e : turn.events)
    if (e.value("type", "") == "done") source = e.value("source", "");
  if (cards == 1 && source.find("+quality-repair") == std::string::npos) {
    EXPECT_NE(saved.find(card.substr(1)), std::string::npos) << saved;
    EXPECT_NE(node_->output().find("[Card] composed in "), std::string::npos);
  } else if (cards == 0) {
    EXPECT_EQ(saved.find("```sivo-widget"), std::string::npos) << saved;
  }
}

}  // namespace
}  // namespace sivo::e2e
