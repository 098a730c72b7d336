#include "operator/kernel/expected_output.h"

#include <gtest/gtest.h>

namespace sivo::operator_::kernel {
namespace {

TEST(ExpectedOutput, TheRequestsExpectedOutputIsFoundInItsThreeForms) {
  struct Case {
    const char* request;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"write hello.py that prints \"Hello, World!\"", "Hello, World!"},
      {"## Operator request\nmake a tool that Outputs \"done: 3\" at the end", "done: 3"},
      // A one-character quote is no result, and the quoted word is no number either.
      {"write seven.py that prints \"7\"", std::nullopt},
      // A marker without a closing quote passes to the next form.
      {"it prints \"unfinished, then outputs 12.", "12"},
      {"a script that prints exactly : 42 items. Then stop.", "42 items"},
      {"a script that outputs 3.5.", "3.5"},
      {"a script that prints -2e3!", "-2e3"},
      {"a script that prints results", std::nullopt},
      {"a script that prints NaN", "NaN"},
      {"no program here", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_expected_output_phrases(c.request), c.expected) << c.request;
}

TEST(ExpectedOutput, TheArgumentsComeFromTheExampleThatNamesTheFile) {
  using Words = std::vector<std::string>;
  struct Case {
    const char* request;
    const char* file;
    Words expected;
  };
  const Case cases[] = {
      {"run it as `python calc.py 3 4` please", "C:/work/calc.py", Words{"3", "4"}},
      {"run it as `python calc.py 3 4` please", "main.py", Words{}},
      {"first `python calc.py`, later `python calc.py --n 5`", "calc.py", Words{"--n", "5"}},
      {"`python ./tools/calc.py x`", "/tmp/calc.py", Words{"x"}},
      {"`python mycalc.py 1`", "calc.py", Words{}},
      {"an unclosed `python calc.py 1", "calc.py", Words{}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(extract_run_arguments_for_file(c.request, c.file), c.expected) << c.request << " / " << c.file;
}

TEST(ExpectedOutput, TheAssertionWantsThePhraseInTheOutput) {
  const OutputAssertion passed = assert_program_output("hello.py", "Hello, World!", "Hello, World!\nbye\n");
  EXPECT_TRUE(passed.passed);
  EXPECT_EQ(passed.line, "[run_assert] hello.py: printed \"Hello, World!\" as required\n");
  const std::string long_output(1000, 'x');
  const OutputAssertion failed = assert_program_output("hello.py", "say \"hi\"\n", long_output);
  EXPECT_FALSE(failed.passed);
  EXPECT_EQ(failed.line,
            "[run_assert] hello.py: FAILED - task expects \"say \\\"hi\\\"\\n\" in stdout, got: " +
                std::string(200, 'x') + "\n");
}

}  // namespace
}  // namespace sivo::operator_::kernel
