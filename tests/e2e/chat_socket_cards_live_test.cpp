// Answer cards through the built binary and the real engine with the tiny model, on a chat lane of
// two slots so that side calls have a decision slot of their own: a long answer is handed to the
// card writer, which either adds its card (shown as a "delta" and kept in the saved reply) or
// withdraws its preview; the turn still ends in one "done". A message with a picture is looked at
// before the answer, without the web step.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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
    // The answers are held to a few hundred characters: long enough for the card writer (which
    // takes answers of 120 characters or more), and read to their end in a second or two instead
    // of the tiny model running to the reply allowance.
    engine_extra_args_ = {"-np", "2"};
    for (auto& arg : short_replies(600)) engine_extra_args_.push_back(arg);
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
  ASSERT_TRUE(chat->send_json(
      chat_frame("Compare three laptops in detail: their prices, weights, screen sizes and battery lives.",
                 cid, "card-1")));
  const auto turn = chat->read_until_type("done", 240s);
  ASSERT_TRUE(turn.found) << node_->output();
  EXPECT_EQ(count_of(turn.events, "done"), 1u);
  const std::string shown = joined_tokens(turn.events);
  ASSERT_GE(shown.size(), 120u) << shown;

  size_t cards = 0;
  size_t withdrawn = 0;
  std::string card;
  for (const json& e : turn.events) {
    if (e.value("type", "") == "delta" &&
        e.value("content", "").find("```sivo-widget") != std::string::npos) {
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
    EXPECT_TRUE(node_->wait_for_line("[Card] composed in ", 10s)) << node_->output();
  } else if (cards == 0) {
    EXPECT_EQ(saved.find("```sivo-widget"), std::string::npos) << saved;
  }
}

TEST_F(ChatSocketCardsLive, APictureMessageIsLookedAtBeforeTheAnswerAndSkipsTheWeb) {
  // A one-pixel PNG in the node's uploads folder (the node's user data folder is "share").
  static const unsigned char kPixel[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
      0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00,
      0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00, 0x0c, 0x49, 0x44, 0x41, 0x54, 0x78,
      0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0xc9, 0xfe, 0x92,
      0xef, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  const std::filesystem::path uploads = work_->path() / "share" / "app.sivora.desktop" / "uploads";
  std::filesystem::create_directories(uploads);
  std::ofstream(uploads / "pixel.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(kPixel), sizeof kPixel);

  const int64_t cid = new_conversation("picture");
  ASSERT_GT(cid, 0);
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);
  json frame = chat_frame("What colour is this pixel?", cid, "picture-1");
  frame["web"] = true;
  frame["attachments"] = json::array({{{"path", "/api/uploads/pixel.png"}, {"mime", "image/png"}}});
  ASSERT_TRUE(chat->send_json(frame));
  const auto turn = chat->read_until_type("done", 240s);
  ASSERT_TRUE(turn.found) << node_->output();
  EXPECT_EQ(count_of(turn.events, "done"), 1u);
  bool looked = false;
  for (const json& e : turn.events)
    if (e.value("type", "") == "thinking_progress" && e.value("message", "") == "Looking at your image…")
      looked = true;
  EXPECT_TRUE(looked);
  EXPECT_EQ(count_of(turn.events, "web_searching"), 0u);
  // This node has no vision model: the picture is not described and the message is kept as it was
  // written. (With the tiny model's 4,096-token window the turn's full prompt may not fit, and the
  // turn is then refused rather than sent cut; the user's message is stored either way.)
  // The node's log is read on its own thread and may reach us a moment after the "done" event.
  EXPECT_TRUE(node_->wait_for_line("[Vision] the vision lane is not available", 10s)) << node_->output();
  const json rows = messages_of(cid, 1);
  ASSERT_GE(rows.size(), 1u) << rows.dump() << node_->output();
  EXPECT_EQ(rows[0]["role"], "user");
  EXPECT_EQ(rows[0]["content"], "What colour is this pixel?");
}

}  // namespace
}  // namespace sivo::e2e
