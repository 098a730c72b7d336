#include "operator/gates/expected_output.h"

#include <gtest/gtest.h>

namespace sivo::operator_::gates {
namespace {

TEST(ExpectedOutput, ReadsTheQuotedExactlyAndNumberForms) {
  struct Case {
    const char* request;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"Write hello.py that prints \"Hello, World!\" and exits.", "Hello, World!"},
      // A one-byte quote is no expectation, and the number form does not take the quoted word.
      {"Write a.py that prints \"7\" please", std::nullopt},
      {"Make count.py; it prints exactly : 42 items. Then stop.", "42 items"},
      {"The script outputs 3.5.", "3.5"},
      {"The script prints -1e3, then quits", "-1e3"},
      {"The script prints results", std::nullopt},
      {"It prints \"unterminated", std::nullopt},
      // The heading is left out before reading.
      {"## Operator request\nWrite x.py that outputs \"done now\"", "done now"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_expected_output_phrases(c.request), c.expected) << c.request;
}

TEST(ExpectedOutput, ArgumentsComeFromTheFirstCommandThatPassesThemToTheFile) {
  const std::string request = "Write calc.py; running `python calc.py 3 4` prints 7.";
  EXPECT_EQ(extract_run_arguments_for_file(request, "C:/work/calc.py"), (std::vector<std::string>{"3", "4"}));
  EXPECT_TRUE(extract_run_arguments_for_file(request, "main.py").empty());
  EXPECT_EQ(extract_run_arguments_for_file("Try `python calc.py` then `python ./calc.py --n 5`.", "calc.py"),
            (std::vector<std::string>{"--n", "5"}));
  EXPECT_TRUE(extract_run_arguments_for_file("`python calc.py 1`", "").empty());
  // A name inside a longer word is not the program.
  EXPECT_TRUE(extract_run_arguments_for_file("`python mycalc.py 1`", "calc.py").empty());
}

}  // namespace
}  // namespace sivo::operator_::gates
