// The answer card contract: when a card is tried, the call's messages, reading a finished card
// (fences, a sentence before the object, rows kept and dropped) and the preview of a card that is
// still streaming.
#include "chat/reply/answer_card.h"

#include <gtest/gtest.h>

#include <string>

namespace sivo::chat {
namespace {

using nlohmann::json;

std::string card_rows_json(int rows, bool worth = true) {
  json card = {{"title", " Laptops "}, {"subtitle", ""}, {"value", ""}, {"value_note", ""},
               {"source", "  "},       {"worth_showing", worth}, {"rows", json::array()}};
  for (int i = 0; i < rows; ++i)
    card["rows"].push_back({{"label", "model " + std::to_string(i)}, {"value", std::to_string(i * 100)}});
  return card.dump();
}

TEST(AnswerCardContract, IsTriedFromOneHundredTwentyCharactersWithoutACardBlock) {
  EXPECT_FALSE(card_wanted(std::string(119, 'a')));
  EXPECT_TRUE(card_wanted(std::string(120, 'a')));
  EXPECT_FALSE(card_wanted("  " + std::string(119, 'a') + "\n\n"));
  // Characters, not bytes: 119 two-byte letters are still short.
  std::string accented;
  for (int i = 0; i < 119; ++i) accented += "é";
  EXPECT_FALSE(card_wanted(accented));
  EXPECT_FALSE(card_wanted(std::string(200, 'a') + "\n```sivo-widget\n{}\n```"));
}

TEST(AnswerCardContract, MessagesCutTheQuestionAndTheAnswer) {
  const auto messages = answer_card_messages("  " + std::string(500, 'q') + " ", std::string(5000, 'a'));
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 2u);
  EXPECT_EQ((*messages)[0]["role"], "system");
  const std::string prompt = (*messages)[0]["content"];
  EXPECT_EQ(prompt.size(), 1764u);
  EXPECT_TRUE(prompt.starts_with("You turn an answer that has just been written into a small CARD"));
  EXPECT_TRUE(prompt.ends_with("Write the labels in the SAME LANGUAGE as the answer."));
  EXPECT_EQ((*messages)[1]["content"],
            "They asked:\n" + std::string(400, 'q') + "\n\nThe answer written for them:\n" + std::string(4000, 'a'));
  EXPECT_FALSE(answer_card_messages("question", " \n "));
  const json schema = answer_card_schema();
  EXPECT_EQ(schema["required"].size(), 7u);
  EXPECT_EQ(schema["additionalProperties"], false);
  EXPECT_EQ(schema["properties"]["rows"]["items"]["required"], json({"label", "value"}));
}

TEST(AnswerCardContract, FinishedTextsAreReadOrRefused) {
  struct Case {
    const char* name;
    std::string text;
    bool card;
  };
  const Case cases[] = {
      {"plain object", card_rows_json(2), true},
      {"json fence", "```json\n" + card_rows_json(3) + "\n```", true},
      {"bare fence", "```\n" + card_rows_json(3) + "```", true},
      {"sentence before", "Here is the card: " + card_rows_json(2) + " hope it helps", true},
      {"not worth showing", card_rows_json(4, false), false},
      {"one row", card_rows_json(1), false},
      {"worth showing as a text", R"({"worth_showing":"true","rows":[{"label":"a","value":"1"},{"label":"b","value":"2"}]})",
       false},
      {"rows not an array", R"({"worth_showing":true,"rows":{"label":"a"}})", false},
      {"no object", "no card here", false},
      {"broken object", "{\"worth_showing\": true, \"rows\": [", false},
  };
  for (const Case& c : cases) {
    const auto card = parse_answer_card(c.text);
    EXPECT_EQ(card.has_value(), c.card) << c.name;
  }
  const auto card = parse_answer_card(card_rows_json(2));
  ASSERT_TRUE(card);
  // Blank texts are left out, kept ones trimmed; the order of the stored block is fixed.
  EXPECT_EQ(answer_card_block(*card),
            "\n```sivo-widget\n{\"kind\":\"card\",\"data\":{\"title\":\"Laptops\",\"rows\":[{\"label\":\"model "
            "0\",\"value\":\"0\"},{\"label\":\"model 1\",\"value\":\"100\"}]}}\n```");
}

TEST(AnswerCardContract, RowsAreKeptUpToTwelveUsableOnes) {
  json card = {{"worth_showing", true}, {"rows", json::array()}};
  for (int i = 0; i < 5; ++i) card["rows"].push_back({{"label", "  "}, {"value", ""}});
  card["rows"].push_back("not a row");
  card["rows"].push_back({{"value", "only a value"}});
  for (int i = 0; i < 14; ++i) card["rows"].push_back({{"label", "r" + std::to_string(i)}, {"value", 7}});
  const auto normalised = normalize_answer_card(card, true);
  ASSERT_TRUE(normalised);
  const json rows = json::parse((*normalised)["data"]["rows"].dump());
  ASSERT_EQ(rows.size(), 12u);
  EXPECT_EQ(rows[0], json({{"label", ""}, {"value", "only a value"}}));
  // A value that is not a text counts as empty; the label alone keeps the row.
  EXPECT_EQ(rows[1], json({{"label", "r0"}, {"value", ""}}));
  EXPECT_EQ(rows[11]["label"], "r10");
}

TEST(AnswerCardContract, FencesAreTakenOffOnlyAtTheStart) {
  EXPECT_EQ(strip_json_fence("  ```json\n\n{\"a\":1}\n```  "), "{\"a\":1}");
  EXPECT_EQ(strip_json_fence("```\r\n{}```"), "{}");
  EXPECT_EQ(strip_json_fence("text ```json {}```"), "text ```json {}```");
}

TEST(AnswerCardContract, StreamingPreviewClosesWhatIsOwedAndDropsAHalfRow) {
  const std::string head = R"({"title":"Phones","subtitle":"","rows":[)";
  const std::string two = R"({"label":"A","value":"1"},{"label":"B","value":"2"})";
  struct Case {
    const char* name;
    std::string streamed;
    size_t rows;  // 0: no preview
  };
  const Case cases[] = {
      {"a title and one half-written row", head + R"({"label":"A","val)", 0},
      {"two rows and a third begun", head + two + R"(,{"label":"C","value":"3)", 2},
      {"two rows and nothing after them", head + two, 2},
      {"two rows and a comma", head + two + ",", 2},
      {"a key cut in half", head + two + R"(,{"lab)", 2},
      {"an escape cut in half", head + two + R"(],"source":"a \)", 2},
      {"inside a fence", "```json\n" + head + two + "]}", 2},
      {"nothing yet", "```json\n", 0},
      {"a stray closer", "}" + head, 0},
  };
  for (const Case& c : cases) {
    const auto preview = preview_answer_card(c.streamed);
    if (c.rows == 0) {
      EXPECT_FALSE(preview) << c.name;
      continue;
    }
    ASSERT_TRUE(preview) << c.name;
    EXPECT_EQ((*preview)["data"]["rows"].size(), c.rows) << c.name;
    EXPECT_EQ((*preview)["data"]["title"], "Phones") << c.name;
  }
}

}  // namespace
}  // namespace sivo::chat
