#include "chat/reply/progress_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sivo::chat {
namespace {

TEST(CleanProgressText, RemovesProgressPhrasesAndRendersPlans) {
  const struct {
    const char* name;
    std::string input;
    std::string expected;
  } cases[] = {
      {"message phrase and dots", "Reading your message...Hello", "Hello"},
      {"ellipsis character keeps the space after it", "x Reading your message\xE2\x80\xA6 y", "x  y"},
      {"conversation phrase with a token count", "Reading the conversation (1,234 tokens)\n\nThe answer.",
       "The answer."},
      {"tokens too far away stays", "Reading the conversation" + std::string(200, '.') + "tokens",
       "Reading the conversation" + std::string(200, '.') + "tokens"},
      {"plan object rendered",
       R"({"understood": " Build a site. ", "plan": ["Draft", "", 3, " Ship "], "expected_features": ["x"]})",
       "Build a site.\n\nHere is how I am going to do it:\n- Draft\n- Ship"},
      {"plan without understood", R"({"plan": ["One"]})", "Here is how I am going to do it:\n- One"},
      {"understood alone", R"({"understood": "Got it"})", "Got it"},
      {"another key keeps the object", R"( {"understood": "a", "other": 1} )",
       R"({"understood": "a", "other": 1})"},
      {"empty object kept", "{}", "{}"},
      {"nothing usable kept", R"({"plan": [1, ""]})", R"({"plan": [1, ""]})"},
      {"not JSON", "{not json}", "{not json}"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_progress_text(c.input), c.expected) << c.name;
}

TEST(CleanProgressText, TokensWindowEndsOnACharacterBoundary) {
  // A 3-byte character from byte 88 on: the window stretches to its end (byte 91) but does not
  // take in the "tokens" that follows it.
  const std::string phrase = "Reading the conversation";
  const std::string filler(90 - phrase.size() - 2, '.');
  const std::string text = phrase + filler + "\xE2\x82\xAC" + "tokens";
  EXPECT_EQ(clean_progress_text(text), text);
  const std::string near = phrase + std::string(60, '.') + "tokens rest";  // ends at byte 90
  EXPECT_EQ(clean_progress_text(near), "rest");
}

TEST(KeepCitedItems, KeepsCitedItemsInListOrder) {
  const std::vector<nlohmann::json> items = {"a", "b", "c"};
  const struct {
    const char* reply;
    std::vector<nlohmann::json> expected;
  } cases[] = {
      {"See [3] and [1], again [3].", {"a", "c"}},  {"Only [0] or [9].", {"a", "b", "c"}},
      {"No citations.", {"a", "b", "c"}},           {"Huge [99999999999999999999999] and [2]", {"b"}},
      {"Not numbers [x] [ 1] [2", {"a", "b", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(keep_cited_items(c.reply, items), c.expected) << c.reply;
  EXPECT_TRUE(keep_cited_items("[1]", {}).empty());
}

}  // namespace
}  // namespace sivo::chat
