// The gates' shared readers of web queries and model answers.
#include "operator/run_gates/reply_text_helpers.h"

#include <gtest/gtest.h>

namespace sivo::operator_::run_gates {
namespace {

TEST(ReplyTextHelpers, ShortListsAndKeywords) {
  const std::vector<std::string> six = {"a", "b", "c", "d", "e", "f"};
  EXPECT_EQ(join_with_more(six, 4), "a, b, c, d, and 2 more");
  EXPECT_EQ(join_with_more({"a", "b", "c", "d"}, 4), "a, b, c, d");
  EXPECT_EQ(join_with_more({}, 4), "");
  EXPECT_EQ(pick_query_keywords("The parser.rs check failed: parse_date() returned 2024-13-01", 4),
            "parser.rs check parse_date returned");
  EXPECT_EQ(pick_query_keywords("Index index INDEX go to it", 5), "Index");
}

TEST(ReplyTextHelpers, ReadsModelAndSearchAnswers) {
  EXPECT_EQ(first_search_result_url(R"({"results":[{"url":"http://a/"},{"url":"http://b/"}]})"), "http://a/");
  EXPECT_EQ(first_search_result_url(R"({"results":[]})"), std::nullopt);
  EXPECT_EQ(first_search_result_url(R"({"results":[{"url":7}]})"), std::nullopt);
  EXPECT_EQ(first_search_result_url("not json"), std::nullopt);

  EXPECT_EQ(chat_reply_text({{"message", {{"content", "  hi  "}}}}), "hi");
  EXPECT_EQ(chat_reply_text({{"choices", {{{"message", {{"content", "there\n"}}}}}}}), "there");
  EXPECT_EQ(chat_reply_text({{"message", {{"content", nullptr}}}}), "");

  EXPECT_EQ(parse_json_leniently(" {\"a\":1} "), nlohmann::json({{"a", 1}}));
  EXPECT_EQ(parse_json_leniently("Sure! Here it is: {\"ok\": true} - hope it helps"),
            nlohmann::json({{"ok", true}}));
  EXPECT_EQ(parse_json_leniently("} no object {"), std::nullopt);
  EXPECT_EQ(parse_json_leniently("plain words"), std::nullopt);
}

TEST(ReplyTextHelpers, TheOracleSwitchIsReadFromTheEnvironmentItIsGiven) {
  MapEnv off;
  off.set("SIVO_DOMAIN_ORACLE", " Disabled ");
  EXPECT_FALSE(domain_oracle_enabled(off));
  MapEnv on;
  EXPECT_TRUE(domain_oracle_enabled(on)) << "a second node's environment is its own";
  off.set("SIVO_DOMAIN_ORACLE", "1");
  EXPECT_TRUE(domain_oracle_enabled(off)) << "a changed value is read at the next call";
}

}  // namespace
}  // namespace sivo::operator_::run_gates
