// The calculator: the grammar's precedence and grouping, the preparation of the expression, each
// failure text, the nesting limit, and how values are written.
#include "chat/tools/calculate.h"

#include <gtest/gtest.h>

namespace sivo::chat::tools {
namespace {

struct CalcCase {
  const char* expression;
  const char* written;  // format_calculated_value of the result
};

TEST(ChatCalculator, EvaluatesWithThePrecedenceAndGroupingOfTheGrammar) {
  const CalcCase cases[] = {
      {"2^10", "1024"},      {"2**10", "1024"},    {"1,000 \u00D7 3", "3000"}, {"10 % 4", "2"},
      {"-10 % 4", "-2"},     {"-2^2", "4"},        {"2^3^2", "512"},           {"0.1+0.2", "0.3"},
      {"48.50*0.20", "9.7"}, {"(120+45)/4", "41.25"}, {"9 \u00F7 3", "3"},     {"--+-3", "-3"},
      {"2*(3+4)-5", "9"},    {"1e3", ""},          {"1/3", "0.3333333333"},    {"1e15", ""},
  };
  for (const auto& c : cases) {
    auto v = evaluate_expression(c.expression);
    if (std::string(c.written).empty()) {
      EXPECT_FALSE(v.has_value()) << c.expression;
      continue;
    }
    ASSERT_TRUE(v.has_value()) << c.expression << ": " << v.error().message;
    EXPECT_EQ(format_calculated_value(*v), c.written) << c.expression;
  }
  // At 1e15 and above a whole number is written through the ten-decimal form, zeros removed.
  EXPECT_EQ(format_calculated_value(1e15), "1000000000000000");
  EXPECT_EQ(format_calculated_value(2.5e15), "2500000000000000");
}

TEST(ChatCalculator, NamesEachFailure) {
  const std::pair<const char*, const char*> cases[] = {
      {"1/0", "the result is not a finite number (division by zero?)"},
      {"(1+2", "missing closing parenthesis"},
      {"2/", "expression ends where a number was expected"},
      {"2a", "could not read a at position 2"},
      {"1.2.3", "1.2.3 is not a number"},
      {"2*x", "unexpected 'x' at position 3"},
      {"2*\u00E9", "unexpected '\u00E9' at position 3"},
      {" , ", "empty expression"},
  };
  for (const auto& [expression, message] : cases) {
    auto v = evaluate_expression(expression);
    ASSERT_FALSE(v.has_value()) << expression;
    EXPECT_EQ(v.error().message, message) << expression;
  }
}

TEST(ChatCalculator, AllowsSixtyFourNestedParenthesesAndRefusesSixtyFive) {
  auto nested = [](int n) { return std::string(n, '(') + "1" + std::string(n, ')'); };
  auto ok = evaluate_expression(nested(64));
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(*ok, 1.0);
  auto deep = evaluate_expression(nested(65));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "expression nests too deeply");
  // A long run of signs costs no nesting and no stack.
  auto signs = evaluate_expression(std::string(100000, '-') + "1");
  ASSERT_TRUE(signs.has_value());
  EXPECT_EQ(*signs, 1.0);
}

// The arithmetic a person asks in words is read as the expression the calculator works out;
// numbers that are not an operation's are left alone.
TEST(ChatCalculator, ReadsTheArithmeticAMessageAsksInWords) {
  struct Case {
    const char* message;
    std::optional<std::string> expression;
    std::string words;
  };
  const Case cases[] = {
      {"What is 17 times 23?", "17*23", "17 times 23"},
      {"what's 144 divided by 12", "144/12", "144 divided by 12"},
      {"What is 25 plus 68?", "25+68", "25 plus 68"},
      {"9 minus 4 is what?", "9-4", "9 minus 4"},
      {"What is 15 percent of 200?", "200*15/100", "15 percent of 200"},
      {"What is 12.5% of 80?", "80*12.5/100", "12.5% of 80"},
      {"How much is 3\xC3\x97" "4?", "3*4", "3 \xC3\x97 4"},
      {"What is 9 times 8?", "9*8", "9 times 8"},
      {"I have 3 apples and I buy 5 more.", std::nullopt, ""},
      {"How many moons does Mars have?", std::nullopt, ""},
      {"Version 2.1 times out", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const std::optional<SpokenArithmetic> read = spoken_arithmetic(c.message);
    ASSERT_EQ(read.has_value(), c.expression.has_value()) << c.message;
    if (!read) continue;
    EXPECT_EQ(read->expression, *c.expression) << c.message;
    EXPECT_EQ(read->words, c.words) << c.message;
  }
  EXPECT_EQ(format_calculated_value(*evaluate_expression(spoken_arithmetic("What is 17 times 23?")->expression)),
            "391");
}

}  // namespace
}  // namespace sivo::chat::tools
