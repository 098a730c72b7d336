#include "chat/history/model_history.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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

}  // namespace
}  // namespace sivo::chat
