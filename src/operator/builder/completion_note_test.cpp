#include "operator/builder/completion_note.h"

#include <gtest/gtest.h>

#include "core/testing/run_awaitable.h"

namespace sivo::operator_::builder {
namespace {

using nlohmann::json;

json reply_saying(const std::string& content) { return json{{"message", {{"content", content}}}}; }

TEST(CompletionNote, OnlyPlainProseOfAtMost600CharactersIsKept) {
  struct Case {
    const char* what;
    Result<json> reply;
    std::optional<std::string> note;
  };
  const std::string six_hundred(600, 'a');
  const Case cases[] = {
      {"prose, trimmed", reply_saying("  I fixed add() in calc.py so it adds; the tests pass.\n"),
       "I fixed add() in calc.py so it adds; the tests pass."},
      {"600 characters", reply_saying(six_hundred), six_hundred},
      {"601 characters", reply_saying(six_hundred + "b"), std::nullopt},
      {"600 characters of two bytes each", reply_saying([] {
         std::string s;
         for (int i = 0; i < 600; ++i) s += "\xc3\xa9";
         return s;
       }()),
       [] {
         std::string s;
         for (int i = 0; i < 600; ++i) s += "\xc3\xa9";
         return std::optional<std::string>(s);
       }()},
      {"a JSON object", reply_saying("{\"note\": \"done\"}"), std::nullopt},
      {"a tool call", reply_saying("Done. <tool_call>{}</tool_call>"), std::nullopt},
      {"blank", reply_saying("   "), std::nullopt},
      {"no message, only a wire choice", json{{"choices", {{{"message", {{"content", "Fixed it."}}}}}}},
       std::nullopt},
      {"a message without text", json{{"message", {{"content", nullptr}}}}, std::nullopt},
      {"a failed call", fail("lane down"), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read_completion_note(c.reply), c.note) << c.what;
}

TEST(CompletionNote, TheRunsModelIsAskedWithTheTaskAndTheFirst600CharactersOfTheDetails) {
  std::vector<json> asked;
  NoteModelCall calls = [&](json body) -> boost::asio::awaitable<Result<json>> {
    asked.push_back(body);
    co_return reply_saying("I made add() return a + b in calc.py, so test_calc passes now.");
  };
  const std::string details = std::string(650, 'd');
  EXPECT_EQ(sivo::testing::run_awaitable(
                compose_completion_note(calls, "m", "fix the bug in calc.py", details)),
            "I made add() return a + b in calc.py, so test_calc passes now.");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["model"], "m");
  EXPECT_EQ(asked[0]["options"], (json{{"temperature", 0.4}, {"num_predict", 140}}));
  EXPECT_EQ(asked[0]["tool_choice"], "none");
  EXPECT_EQ(asked[0]["messages"][1]["content"],
            "Task: fix the bug in calc.py\n\nResult details: " + std::string(600, 'd') +
                "\n\nNow explain warmly in 1-2 sentences.");
  EXPECT_TRUE(asked[0]["messages"][0]["content"].get<std::string>().starts_with(
      "You are Sivo, a friendly local AI assistant talking to the user after finishing a coding task."));
  // A blank model name asks nothing.
  EXPECT_EQ(sivo::testing::run_awaitable(compose_completion_note(calls, "  ", "t", "d")),
            std::nullopt);
  EXPECT_EQ(asked.size(), 1u);
}

}  // namespace
}  // namespace sivo::operator_::builder
