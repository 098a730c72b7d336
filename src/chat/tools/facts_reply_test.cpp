// Replies from facts: the model's wording when it gives one, else the facts as a table; the request
// that asks for the wording carries the rules, the purpose, the facts and the person's words.
#include "chat/tools/facts_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/testing/run_awaitable.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;

TEST(SayFactsOrTable, TheWordingWhenThereIsOneElseTheTable) {
  const ChatFacts facts = {{"saved", "buy seeds"}, {"where", "Notes | garden\nlist"}};
  const std::string table = "| | |\n| --- | --- |\n| saved | buy seeds |\n| where | Notes / garden list |";
  struct Case {
    const char* name;
    bool has_writer;
    std::optional<std::string> wording;
    ChatFacts facts;
    std::string reply;
    size_t asked;
  };
  const std::vector<Case> cases = {
      {"worded", true, std::string("  Saved: buy seeds, in your garden list.\n"), facts,
       "Saved: buy seeds, in your garden list.", 1},
      {"nothing came back", true, std::nullopt, facts, table, 1},
      {"blank wording", true, std::string(" \n "), facts, table, 1},
      {"no writer", false, std::nullopt, facts, table, 0},
      {"no facts", true, std::string("made up"), {}, "", 0},
      // What the wording adds beyond the facts is not said: the facts go out as they are.
      {"a number nobody measured", true, std::string("Saved buy seeds as your 120th note."), facts, table, 1},
      {"a file nobody named", true, std::string("Saved buy seeds to garden/notes.md."), facts, table, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t asked = 0;
    std::string asked_purpose;
    SayFromFacts say;
    if (c.has_writer)
      say = [&](const ChatFacts& f, const std::string& message,
                const std::string& purpose) -> asio::awaitable<std::optional<std::string>> {
        ++asked;
        asked_purpose = purpose;
        EXPECT_EQ(f, c.facts);
        EXPECT_EQ(message, "/note buy seeds");
        co_return c.wording;
      };
    const std::string reply = sivo::testing::run_awaitable(
        say_facts_or_table(say, c.facts, "/note buy seeds", "the note is saved"));
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(asked, c.asked);
    if (asked) {
      EXPECT_EQ(asked_purpose, "the note is saved");
    }
  }
}

TEST(SayFromFactsMessages, CarryTheRulesThePurposeTheFactsAndTheWords) {
  const ChatFacts facts = {{"saved", "Rex"}, {"how long it lasts", "across restarts"}};
  const nlohmann::json plain = say_from_facts_messages(facts, "My dog is Rex", "the fact is saved");
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0]["role"], "system");
  const std::string rules = plain[0]["content"];
  EXPECT_NE(rules.find("using only the facts listed"), std::string::npos) << rules;
  EXPECT_TRUE(rules.ends_with("What the reply must tell them: the fact is saved.")) << rules;
  EXPECT_EQ(
      plain[1]["content"],
      "Facts:\n- saved: Rex\n- how long it lasts: across restarts\n\nWhat the person wrote:\nMy dog is Rex");

  const nlohmann::json with_fallback =
      say_from_facts_messages(facts, "x", "the fact is saved", "It is written down");
  EXPECT_TRUE(with_fallback[0]["content"].get<std::string>().ends_with(
      " When in doubt, say: \"It is written down\"."));
}

}  // namespace
}  // namespace sivo::chat
