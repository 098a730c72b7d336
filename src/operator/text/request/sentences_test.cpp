#include "operator/text/request/sentences.h"

#include <gtest/gtest.h>

namespace sivo::operator_ {
namespace {

TEST(RequestSentences, SentencesConditionsAndKeywords) {
  EXPECT_EQ(split_sentences("a. b;c\n"), (std::vector<std::string_view>{"a", " b", "c", ""}));
  EXPECT_TRUE(is_conditional_or_negated_sentence("only after checking the logs"));
  EXPECT_TRUE(is_conditional_or_negated_sentence("  "));
  EXPECT_FALSE(is_conditional_or_negated_sentence("use the blue theme"));
  EXPECT_EQ(keywords_of("Fix the API/route in server.js, ok", {"the"}),
            (std::vector<std::string>{"fix", "api/route", "server.js"}));
}

}  // namespace
}  // namespace sivo::operator_
