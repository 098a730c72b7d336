// The cards of a finished socket answer against stand-in lanes on real loopback sockets: the
// streamed card call with its live previews and failure texts, the lane choice (the chat lane's
// decision slot, else a sibling), and which prepared or composed card an answer receives.
#include "chat/turn/answer_cards.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "chat/reply/answer_card.h"
#include "chat/turn/testing/scripted_lane.h"
#include "core/log.h"
#include "core/testing/run_awaitable.h"
#include "lanes/engine_turn_gate.h"

namespace sivo::chat {
namespace {

using nlohmann::json;
namespace asio = boost::asio;
using CardLane = testing::ScriptedLane;

const std::string kCardRows = R"({"title":"Phones","subtitle":"","value":"","value_note":"","rows":[)"
                              R"({"label":"A","value":"1"},{"label":"B","value":"2"}],"source":"",)"
                              R"("worth_showing":true})";

// Streams `text` in pieces of `piece` characters, pausing between them long enough for a preview.
void stream_card_text(sivo::testing::StubConnection& c, const std::string& text, size_t piece,
                      std::chrono::milliseconds pause = std::chrono::milliseconds(100)) {
  c.send_head(200, "text/event-stream");
  for (size_t at = 0; at < text.size(); at += piece) {
    c.send(testing::sse_chunk(testing::delta(text.substr(at, piece))));
    std::this_thread::sleep_for(pause);
  }
  c.send("data: [DONE]\n\n");
}

struct CardEvents {
  std::vector<json> sent;
  TurnEventSend send() {
    return [this](const nlohmann::ordered_json& event) -> asio::awaitable<bool> {
      sent.push_back(json::parse(event.dump()));
      co_return true;
    };
  }
  std::vector<json> of_type(const std::string& type) const {
    std::vector<json> out;
    for (const json& e : sent)
      if (e.value("type", "") == type) out.push_back(e);
    return out;
  }
};

json card_messages() { return *answer_card_messages("compare the phones", std::string(150, 'x')); }

TEST(StreamAnswerCard, SendsAStrictStreamedRequestAndPreviewsTheGrowingCard) {
  CardLane lane;
  lane.scripts.push_back([](sivo::testing::StubConnection& c) { stream_card_text(c, kCardRows, 40); });
  HttpClient http;
  CardEvents events;
  auto text = sivo::testing::run_awaitable(
      stream_answer_card(LocalReach{.http = http}, card_messages(), lane.server.port(), 2, events.send()));
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, kCardRows);

  ASSERT_EQ(lane.bodies.size(), 1u);
  const json& body = lane.bodies[0];
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["max_tokens"], 400);
  EXPECT_EQ(body["temperature"], 0.0);
  EXPECT_EQ(body["id_slot"], 2);
  EXPECT_EQ(body["chat_template_kwargs"], json({{"enable_thinking", false}}));
  EXPECT_EQ(body["response_format"]["json_schema"]["name"], "decision");
  EXPECT_EQ(body["response_format"]["json_schema"]["strict"], true);
  EXPECT_EQ(body["response_format"]["json_schema"]["schema"], answer_card_schema());

  // Previews grow with the card and never repeat themselves.
  const auto previews = events.of_type("card_live");
  ASSERT_FALSE(previews.empty());
  for (size_t i = 1; i < previews.size(); ++i) EXPECT_NE(previews[i], previews[i - 1]);
  EXPECT_EQ(previews.back()["data"]["rows"].size(), 2u);
  EXPECT_EQ(previews.back()["data"]["title"], "Phones");
}

TEST(StreamAnswerCard, ReadsEachLineWithOrWithoutItsDataPrefix) {
  // The card's text split over a framed line, a bare JSON line and a line that is not JSON.
  const std::string first = kCardRows.substr(0, 30);
  const std::string second = kCardRows.substr(30);
  CardLane lane;
  lane.scripts.push_back([&](sivo::testing::StubConnection& c) {
    c.send_head(200, "text/event-stream");
    c.send(testing::sse_chunk(testing::delta(first)));
    c.send("not json at all\n");
    c.send(testing::delta(second).dump() + "\n");
    c.send("data: [DONE]\n\n");
  });
  HttpClient http;
  auto text = sivo::testing::run_awaitable(
      stream_answer_card(LocalReach{.http = http}, card_messages(), lane.server.port(), std::nullopt, {}));
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, kCardRows);
}

TEST(StreamAnswerCard, FailuresAreNamedForThePort) {
  struct Case {
    const char* name;
    CardLane::Script script;
    std::string error;  // with "{port}" for the lane's port
  };
  const Case cases[] = {
      {"done first",
       [](sivo::testing::StubConnection& c) {
         c.send_head(200, "text/event-stream");
         c.send("data: [DONE]\n\n");
         c.send(testing::sse_chunk(testing::delta("{\"late\":1}")));
       },
       "main lane streamed an empty card"},
      {"refused", [](sivo::testing::StubConnection& c) { c.send_response(503, "text/plain", "busy"); },
       "main lane {port} returned 503 Service Unavailable"},
  };
  for (const Case& c : cases) {
    CardLane lane;
    lane.scripts.push_back(c.script);
    HttpClient http;
    auto text = sivo::testing::run_awaitable(
        stream_answer_card(LocalReach{.http = http}, card_messages(), lane.server.port(), std::nullopt, {}));
    ASSERT_FALSE(text) << c.name;
    std::string expected = c.error;
    if (auto at = expected.find("{port}"); at != std::string::npos)
      expected.replace(at, 6, std::to_string(lane.server.port()));
    EXPECT_EQ(text.error().message, expected) << c.name;
    EXPECT_FALSE(lane.bodies[0].contains("id_slot")) << c.name;
  }
  // Nothing listening: the transport's failure, named for the port.
  uint16_t closed = 0;
  {
    CardLane gone;
    closed = gone.server.port();
  }
  HttpClient http;
  auto text = sivo::testing::run_awaitable(
      stream_answer_card(LocalReach{.http = http}, card_messages(), closed, std::nullopt, {}));
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().message.starts_with("main lane " + std::to_string(closed) + ": "))
      << text.error().message;
}

class ComposeAnswerCardTest : public ::testing::Test {
 protected:
  DecisionLanes lanes(bool share_chat_lane, int32_t slot, std::optional<uint16_t> sibling) {
    DecisionLanes l{.reach = LocalReach{.http = http}};
    l.decisions_share_chat_lane = share_chat_lane;
    l.decision_slot = slot;
    l.select_sibling = [sibling](uint16_t) {
      return sibling ? SiblingLane{true, *sibling} : SiblingLane{false, 0};
    };
    return l;
  }
  std::optional<std::string> compose(const DecisionLanes& l, uint16_t chat_port) {
    return sivo::testing::run_awaitable(
        compose_answer_card(l, "compare the phones", std::string(150, 'x'), chat_port, events.send()));
  }

  HttpClient http;
  CardEvents events;
  CardLane chat;
  CardLane sibling;
  log::Capture capture;
};

TEST_F(ComposeAnswerCardTest, ASharedChatLaneComposesInItsDecisionSlot) {
  chat.scripts.push_back([](sivo::testing::StubConnection& c) { stream_card_text(c, kCardRows, 500, {}); });
  const auto block = compose(lanes(true, 3, sibling.server.port()), chat.server.port());
  ASSERT_TRUE(block);
  EXPECT_EQ(*block, answer_card_block(*parse_answer_card(kCardRows)));
  ASSERT_EQ(chat.bodies.size(), 1u);
  EXPECT_EQ(chat.bodies[0]["id_slot"], 3);
  EXPECT_EQ(sibling.completions(), 0u);
  EXPECT_TRUE(capture.contains("[Card] composed in "));
}

// While a conversation answers on its own slot, the card is composed in the decision slot at once:
// its turn on the engine claims that slot alone, and so waits for nothing the answer holds.
TEST_F(ComposeAnswerCardTest, TheCardWaitsForNoConversationsSlot) {
  chat.scripts.push_back([](sivo::testing::StubConnection& c) { stream_card_text(c, kCardRows, 500, {}); });
  lanes::EngineTurnGates gates;
  DecisionLanes l = lanes(true, 3, sibling.server.port());
  l.gates = &gates;
  l.main_lane_port = chat.server.port();
  const auto gate = gates.gate(chat.server.port());
  const std::optional<lanes::EngineTurn> answering = gate->try_acquire(lanes::EngineClaim::of_slot(0));
  ASSERT_TRUE(answering);
  const auto block = compose(l, chat.server.port());
  ASSERT_TRUE(block);
  ASSERT_EQ(chat.bodies.size(), 1u) << "the card waited for the answering slot";
  EXPECT_EQ(chat.bodies[0]["id_slot"], 3);
  EXPECT_EQ(sibling.completions(), 0u);
  EXPECT_EQ(gate->holding() + gate->waiting(), 1u) << "only the answer holds the engine";
}

TEST_F(ComposeAnswerCardTest, TheSiblingComposesWhenTheChatLaneMayNotOrCannot) {
  struct Case {
    const char* name;
    bool share;
    std::string reason;
  };
  const Case cases[] = {
      {"single slot", false, "chat lane has a single slot; asking the sibling instead of evicting its KV"},
      {"chat lane failed", true, "returned 500"},
  };
  for (const Case& c : cases) {
    CardLane main_lane;
    CardLane other;
    main_lane.scripts.push_back(
        [](sivo::testing::StubConnection& s) { s.send_response(500, "text/plain", "no"); });
    other.scripts.push_back(
        [](sivo::testing::StubConnection& s) { stream_card_text(s, kCardRows, 500, {}); });
    const auto block = compose(lanes(c.share, -1, other.server.port()), main_lane.server.port());
    ASSERT_TRUE(block) << c.name;
    EXPECT_EQ(main_lane.completions(), c.share ? 1u : 0u) << c.name;
    ASSERT_EQ(other.bodies.size(), 1u) << c.name;
    EXPECT_FALSE(other.bodies[0].contains("id_slot")) << c.name;
    EXPECT_TRUE(
        capture.contains(fmt::format("[Card] main lane {} could not compose (", main_lane.server.port())))
        << c.name;
    EXPECT_TRUE(capture.contains(c.reason)) << c.name;
    EXPECT_TRUE(capture.contains(fmt::format(") - asking lane {}", other.server.port()))) << c.name;
  }
}

TEST_F(ComposeAnswerCardTest, NoCardWhenNoLaneComposesOneOrItIsNotWorthShowing) {
  // No sibling for a single-slot chat lane: nothing is asked at all.
  EXPECT_FALSE(compose(lanes(false, -1, std::nullopt), chat.server.port()));
  EXPECT_EQ(chat.completions(), 0u);
  EXPECT_TRUE(events.sent.empty());

  // The sibling fails too.
  sibling.scripts.push_back(
      [](sivo::testing::StubConnection& s) { s.send_response(500, "text/plain", "no"); });
  EXPECT_FALSE(compose(lanes(false, -1, sibling.server.port()), chat.server.port()));
  EXPECT_TRUE(capture.contains(fmt::format("lane {} also failed: main lane {} returned 500",
                                           sibling.server.port(), sibling.server.port())));
  EXPECT_TRUE(events.sent.empty());

  // A card the model judged not worth showing withdraws the preview.
  std::string unworthy = kCardRows;
  unworthy.replace(unworthy.find("true"), 4, "false");
  chat.scripts.push_back(
      [unworthy](sivo::testing::StubConnection& s) { stream_card_text(s, unworthy, 500, {}); });
  EXPECT_FALSE(compose(lanes(true, -1, std::nullopt), chat.server.port()));
  ASSERT_FALSE(events.sent.empty());
  EXPECT_EQ(events.sent.back(), json({{"type", "card_live"}, {"data", nullptr}}));
}

class AddAnswerCardsTest : public ::testing::Test {
 protected:
  void run(TurnAnswer& answer, const PreparedCards& prepared) {
    sivo::testing::run_awaitable(
        add_answer_cards("question", prepared, writer, 18080, events.send(), answer));
  }
  TurnAnswer answered(std::string text) {
    TurnAnswer a;
    a.text = std::move(text);
    a.answered = true;
    return a;
  }

  CardEvents events;
  std::vector<std::string> asked;
  AnswerCardWriter writer = [this](std::string, std::string answer, uint16_t,
                                   TurnEventSend) -> asio::awaitable<std::optional<std::string>> {
    asked.push_back(answer);
    co_return std::string("\n```sivo-widget\n{\"kind\":\"card\"}\n```");
  };
};

TEST_F(AddAnswerCardsTest, TheClockCardStaysOnlyBesideTheTimeItShows) {
  const std::string clock = "\n```sivo-widget\n{\"kind\":\"card\",\"data\":{\"value\":\"14:05\"}}\n```";
  const PreparedCards prepared{clock, "14:05", std::nullopt};
  TurnAnswer stated = answered("It is 14:05 in Tokyo.");
  run(stated, prepared);
  EXPECT_EQ(stated.text, "It is 14:05 in Tokyo." + clock);
  ASSERT_EQ(events.sent.size(), 1u);
  EXPECT_EQ(events.sent[0], json({{"type", "delta"}, {"content", clock}}));

  events.sent.clear();
  TurnAnswer in_words = answered("It is five past two in the afternoon in Tokyo.");
  run(in_words, prepared);
  EXPECT_EQ(in_words.text, "It is five past two in the afternoon in Tokyo.");
  EXPECT_TRUE(events.sent.empty());
}

TEST_F(AddAnswerCardsTest, TheWeatherCardIsAppendedOnceAndKeepsTheWriterAway) {
  const std::string long_answer = std::string(130, 'w') + "  \n";
  const PreparedCards prepared{std::nullopt, std::nullopt, "\n```sivo-widget\n{\"kind\":\"weather\"}\n```\n"};
  TurnAnswer answer = answered(long_answer);
  run(answer, prepared);
  EXPECT_EQ(answer.text, std::string(130, 'w') + "\n```sivo-widget\n{\"kind\":\"weather\"}\n```");
  ASSERT_EQ(events.sent.size(), 1u);
  EXPECT_EQ(events.sent[0]["content"], "\n```sivo-widget\n{\"kind\":\"weather\"}\n```");
  EXPECT_TRUE(asked.empty());

  // A blank answer gets no weather card.
  TurnAnswer blank = answered("  ");
  run(blank, prepared);
  EXPECT_EQ(blank.text, "  ");
}

TEST_F(AddAnswerCardsTest, TheWriterIsAskedFromOneHundredTwentyCharactersOfAModelsAnswer) {
  TurnAnswer short_answer = answered(std::string(119, 'a'));
  run(short_answer, {});
  EXPECT_TRUE(asked.empty());

  TurnAnswer long_answer = answered(std::string(120, 'a') + "\n\n");
  run(long_answer, {});
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(long_answer.text, std::string(120, 'a') + "\n```sivo-widget\n{\"kind\":\"card\"}\n```");
  EXPECT_EQ(events.of_type("delta").back()["content"], "\n```sivo-widget\n{\"kind\":\"card\"}\n```");

  // A reply no model wrote gets none.
  TurnAnswer unanswered;
  unanswered.text = std::string(200, 'b');
  run(unanswered, {});
  EXPECT_EQ(asked.size(), 1u);
}

}  // namespace
}  // namespace sivo::chat
