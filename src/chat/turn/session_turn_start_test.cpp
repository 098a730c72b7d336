// The turn-start rules of a socket chat turn: when a thought is shown, how it is cut, when the
// desktop-route read starts, and the rows of the fact answer.
#include "chat/turn/session_turn_start.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sivo::chat {
namespace {

TEST(TurnStartThoughtGate, ShortCommandSlowAndLongMessages) {
  struct Case {
    std::string message;
    uint32_t speed;
    uint32_t triage_ms;
    bool wanted;
    const char* why;
  };
  const std::string c240(240, 'a');
  const std::string c241(241, 'a');
  const std::vector<Case> cases = {
      {c240, 150, 1500, false, "240 characters are short even on a slow machine"},
      {c241, 150, 1500, true, "241 characters on a slow machine"},
      {c241, 150, 1499, false, "241 characters, machine not slow, not long"},
      {std::string(323, 'a'), 30, 0, false, "speed 30 gives the floor 40: 80 tokens are not long"},
      {std::string(324, 'a'), 30, 0, true, "81 tokens exceed twice the floor of 40"},
      {std::string(1203, 'a'), 150, 0, false, "300 tokens are not above twice 150"},
      {std::string(1204, 'a'), 150, 0, true, "301 tokens are"},
      {"/note " + std::string(2000, 'a'), 150, 5000, false, "a slash command never shows a thought"},
      {"   /op " + std::string(2000, 'a'), 150, 5000, false, "leading blanks do not hide a command"},
      {"", 150, 5000, false, "an empty message counts as a command"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(turn_start_thought_gate(c.message, c.speed, c.triage_ms).wanted, c.wanted) << c.why;

  const TurnStartThoughtGate gate = turn_start_thought_gate(std::string(400, 'a'), 30, 1600);
  EXPECT_EQ(gate.token_estimate, 100u);
  EXPECT_EQ(gate.speed_floor, 40u);
  EXPECT_TRUE(gate.slow_machine);
  EXPECT_TRUE(gate.long_message);
  // Characters, not bytes: 300 two-byte letters are 300 characters.
  std::string umlauts;
  for (int i = 0; i < 300; ++i) umlauts += "\xc3\xa4";
  EXPECT_EQ(turn_start_thought_gate(umlauts, 150, 0).token_estimate, 75u);
}

TEST(TurnStartThought, CutBeforeToolCallsAndLogged) {
  EXPECT_EQ(shown_thought("  I will compare the two plans. <tool_call>{\"name\":\"x\"}</tool_call>"),
            "I will compare the two plans.");
  EXPECT_EQ(shown_thought("Reading it now.<function_call>{}"), "Reading it now.");
  EXPECT_EQ(shown_thought("<tool_call>{}"), "");
  EXPECT_EQ(shown_thought("Plain sentence."), "Plain sentence.");

  TurnStartThoughtGate slow = turn_start_thought_gate(std::string(300, 'a'), 150, 2000);
  EXPECT_EQ(turn_start_thought_line(12, slow, 0, "Short."),
            "[PreRead] turn start: 12ms (slow machine, ~75 new tokens at 150 tok/s): Short.");
  TurnStartThoughtGate long_one = turn_start_thought_gate(std::string(2000, 'a'), 30, 0);
  EXPECT_EQ(turn_start_thought_line(7, long_one, 0, std::string(100, 'x')),
            "[PreRead] turn start: 7ms (long message, ~500 new tokens at 40 tok/s): " + std::string(80, 'x'));
  EXPECT_EQ(turn_start_thought_line(7, long_one, 95, "x"),
            "[PreRead] turn start: 7ms (long message, ~500 new tokens at 95 tok/s): x");
}

TEST(DesktopRouteReadWanted, OnlyATaggerAnswerWithoutDesktopControlSkipsIt) {
  EXPECT_TRUE(desktop_route_read_wanted(std::nullopt));
  EXPECT_FALSE(desktop_route_read_wanted(LocalTurnTags{{"web_current_facts"}, {"chitchat"}, false}));
  EXPECT_FALSE(desktop_route_read_wanted(LocalTurnTags{}));
  EXPECT_TRUE(desktop_route_read_wanted(LocalTurnTags{{"control_desktop"}, {}, false}));
  EXPECT_TRUE(desktop_route_read_wanted(LocalTurnTags{{}, {"chitchat", "control_desktop"}, false}));
}

TEST(FactAnswerRows, AtMostFourSavedFactsCutAtTheFirstStop) {
  const ChatFacts one = fact_answer_rows({"Rex"});
  EXPECT_EQ(one,
            (ChatFacts{{"what Sivo just saved to memory", "yes"},
                       {"saved", "Rex"},
                       {"how long it lasts", "on this device, across restarts and future conversations"}}));
  const ChatFacts five = fact_answer_rows({" My dog is Rex. He is old", "b", "c", "d", "e"});
  ASSERT_EQ(five.size(), 6u);
  EXPECT_EQ(five[1].second, "My dog is Rex");
  EXPECT_EQ(five[4].second, "d");
  EXPECT_EQ(five[5].first, "how long it lasts");
  // A fact that is empty once cut adds no row.
  EXPECT_EQ(fact_answer_rows({". nothing before the stop"}).size(), 2u);

  const nlohmann::json messages =
      say_from_facts_messages(one, "My dog is called Rex", kFactAnswerPurpose, kFactAnswerFallback);
  ASSERT_EQ(messages.size(), 2u);
  const std::string asked = messages[1]["content"];
  EXPECT_NE(asked.find("- saved: Rex"), std::string::npos) << asked;
  EXPECT_NE(asked.find("My dog is called Rex"), std::string::npos) << asked;
  EXPECT_NE(messages[0]["content"].get<std::string>().find(std::string(kFactAnswerFallback)),
            std::string::npos);
}

}  // namespace
}  // namespace sivo::chat
