#include "operator/contracts/steps_examples.h"

#include <gtest/gtest.h>

namespace sivo::operator_::contracts {
namespace {

using Steps = std::vector<std::string>;

TEST(NumberedSteps, MarkersAndTheirTexts) {
  EXPECT_EQ(numbered_steps("Build it: 1. parse input 2. compute totals 3. print"),
            (Steps{"parse input", "compute totals", "print"}));
  EXPECT_EQ(numbered_steps("1) a 2) b"), (Steps{"a", "b"}));
  EXPECT_EQ(numbered_steps("Do this:1. first;2. second"), (Steps{"first;", "second"}));
  EXPECT_EQ(numbered_steps("10. last\n11."), (Steps{"last"}));
  EXPECT_EQ(numbered_steps("just 1. one step"), Steps{});
  // "2.0" has no blank after the dot; "a2." follows a letter.
  EXPECT_EQ(numbered_steps("version 2.0 release and a2. b 1. c"), Steps{});
}

TEST(ArrowExamples, CallsLiteralsAndNumbers) {
  EXPECT_EQ(arrow_examples("add(2, 3) -> 5"), (std::vector<ArrowExample>{{"2, 3", "5", "add"}}));
  EXPECT_EQ(arrow_examples("'abc' \u2192 'ABC'"), (std::vector<ArrowExample>{{"'abc'", "'ABC'", std::nullopt}}));
  EXPECT_EQ(arrow_examples("shout(\"it's\") => \"IT'S\""),
            (std::vector<ArrowExample>{{"\"it's\"", "'IT\\'S'", "shout"}}));
  EXPECT_EQ(arrow_examples("neg(-4) => -4.5"), (std::vector<ArrowExample>{{"-4", "-4.5", "neg"}}));
  EXPECT_EQ(arrow_examples("f(g(1), 2) -> 3 and 7 -> 7"),
            (std::vector<ArrowExample>{{"g(1), 2", "3", "f"}, {"7", "7", std::nullopt}}));
  EXPECT_EQ(arrow_examples("(1 + 2) -> 3"), (std::vector<ArrowExample>{{"1 + 2", "3", std::nullopt}}));
}

TEST(ArrowExamples, ShapesThatGiveNothing) {
  for (std::string_view text : {"f() -> 1", "word -> 1", "f(1) -> word", "-> 5", "f(1) -> 'open", "a) -> 2"})
    EXPECT_TRUE(arrow_examples(text).empty()) << text;
}

TEST(ArrowExamples, ExamplesOfOneFunction) {
  const std::vector<ArrowExample> all = arrow_examples("add(1, 2) -> 3, sub(3, 1) -> 2, 'x' -> 'x', add(0, 0) -> 0");
  ASSERT_EQ(all.size(), 4u);
  ExamplesForFunction add(all, "add");
  std::vector<std::string> inputs;
  while (const ArrowExample* e = add.next()) inputs.push_back(e->input);
  EXPECT_EQ(inputs, (std::vector<std::string>{"1, 2", "'x'", "0, 0"}));
}

}  // namespace
}  // namespace sivo::operator_::contracts
