#include "chat/history/model_history.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace sivo::chat {
namespace {

nlohmann::json msg(const char* role, nlohmann::json content) {
  return {{"role", role}, {"content", std::move(content)}};
}

TEST(NormalizeModelHistory, OpeningAndMerges) {
  const nlohmann::json resumed = msg("user", kResumedConversationNote);
  const nlohmann::json reminder = msg("user", "  <system-reminder>Today is Monday</system-reminder>");
  const struct {
    const char* name;
    context::MessageList input;
    context::MessageList expected;
  } cases[] = {
      {"opening assistant", {msg("assistant", "Hi")}, {resumed, msg("assistant", "Hi")}},
      {"system first: no opening",
       {msg("system", "s"), msg("assistant", "a")},
       {msg("system", "s"), msg("assistant", "a")}},
      {"two user messages merge", {msg("user", "a "), msg("user", " b")}, {msg("user", "a\n\nb")}},
      {"three assistant messages merge into one",
       {msg("user", "q"), msg("assistant", "1\n"), msg("assistant", "\t2"), msg("assistant", "3")},
       {msg("user", "q"), msg("assistant", "1\n\n2\n\n3")}},
      {"a date reminder stays apart", {msg("user", "a"), reminder}, {msg("user", "a"), reminder}},
      {"a date reminder first stays apart too", {reminder, msg("user", "a")}, {reminder, msg("user", "a")}},
      {"content that is not a string stays apart",
       {msg("user", "q"), msg("assistant", "a"), msg("assistant", nlohmann::json::array())},
       {msg("user", "q"), msg("assistant", "a"), msg("assistant", nlohmann::json::array())}},
      {"system messages never merge",
       {msg("system", "a"), msg("system", "b")},
       {msg("system", "a"), msg("system", "b")}},
      {"tool messages pass",
       {msg("user", "q"), msg("tool", "r"), msg("tool", "s")},
       {msg("user", "q"), msg("tool", "r"), msg("tool", "s")}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_model_history(c.input), c.expected) << c.name;
}

TEST(NormalizeModelHistory, MergedMessageKeepsTheFirstMessagesOtherKeys) {
  const context::MessageList input = {{{"role", "user"}, {"content", "a"}, {"name", "first"}},
                                      {{"role", "user"}, {"content", "b"}, {"name", "second"}}};
  const auto out = normalize_model_history(input);
  ASSERT_EQ(out.size(), 1U);
  EXPECT_EQ(out[0]["name"], "first");
  EXPECT_EQ(out[0]["content"], "a\n\nb");
}

TEST(LastUserText, TheNewestUserMessagesTextOnly) {
  using nlohmann::json;
  struct Case {
    const char* name;
    json messages;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"a list ending with an assistant message",
       json::array({msg("user", "first"), msg("user", " second "), msg("assistant", "b")}), " second "},
      {"a newest user message of parts gives none, not an older message's text",
       json::array({msg("user", "plain"), msg("user", json::array({{{"type", "text"}, {"text", "x"}}}))}),
       std::nullopt},
      {"later assistant and tool messages are passed over",
       json::array({msg("user", "plain"), msg("assistant", json::array()), msg("tool", "r")}), "plain"},
      {"an empty text counts", json::array({msg("user", "a"), msg("user", "")}), ""},
      {"no user message", json::array({msg("system", "s"), msg("assistant", "a")}), std::nullopt},
      {"only a null content", json::array({msg("user", nullptr), json("not an object")}), std::nullopt},
      {"not a list", json{{"role", "user"}, {"content", "x"}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(last_user_text(c.messages), c.expected) << c.name;
}

}  // namespace
}  // namespace sivo::chat
