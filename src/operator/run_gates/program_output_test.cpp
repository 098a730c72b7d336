// The request readers behind the output assertion: the expected output in its three forms and the
// arguments of the request's own example command.
#include "operator/run_gates/program_output.h"

#include <gtest/gtest.h>

#include "operator/testing/case_rows.h"

namespace sivo::operator_::run_gates {
namespace {

// The expected output in its three forms: quoted, after "exactly", and a number; the heading of an
// operator request is left out before reading.
TEST(ExpectedOutput, ReadsEachFormAndLeavesTheHeadingOut) {
  const testing::Row<const char*, std::optional<std::string>> cases[] = {
      {"Write hello.py that prints \"Hello, World!\" and exits.", "Hello, World!"},
      // One byte in quotes is too short, and the quoted word is no number either.
      {"Write seven.py that prints \"7\" and nothing else", std::nullopt},
      {"Make count.py; it prints exactly: 42 items. Then stop.", "42 items"},
      {"Make count.py; it outputs exactly  done\nthen exits", "done"},
      {"A script that outputs 3.5. Use python.", "3.5"},
      {"A script that prints -2e3!", "-2e3"},
      {"A script that prints results", std::nullopt},
      {"A script that prints \"unterminated", std::nullopt},
      // The heading of an operator request is not part of what is searched.
      {"## Operator request\nMake a.py that outputs \"done now\"", "done now"},
      {"Print \"Case Kept\" from main.py", "Case Kept"},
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
  testing::expect_rows(cases, [](const char* request) { return extract_expected_output_phrases(request); });
}

// The arguments of the file's run come from the first example command that names the file and
// passes it words; a longer name that only contains the file's name is not the file.
TEST(RunArguments, TheArgumentsComeFromTheFirstExampleThatPassesThemToTheFile) {
  using Words = std::vector<std::string>;
  struct Case {
    std::string request;
    const char* program;
    Words args;
  };
  const std::string request = "Write calc.py; running `python calc.py 3 4` prints 7.";
  const Case cases[] = {
      {"Run it as `python calc.py 3 4` to add.", "C:/work/calc.py", {"3", "4"}},
      {"Run it as `python calc.py 3 4` to add.", "main.py", {}},
      {"First `python calc.py`, then `python calc.py --n 5`.", "/tmp/x/calc.py", {"--n", "5"}},
      {"Call `python ./tools/calc.py a` please", "calc.py", {"a"}},
      {"Call `python mycalc.py a`", "calc.py", {}},
      {"No command here", "calc.py", {}},
      {"run it as `python calc.py 3 4` please", "C:/work/calc.py", {"3", "4"}},
      {"run it as `python calc.py 3 4` please", "main.py", {}},
      {"first `python calc.py`, later `python calc.py --n 5`", "calc.py", {"--n", "5"}},
      {"`python ./tools/calc.py x`", "/tmp/calc.py", {"x"}},
      {"`python mycalc.py 1`", "calc.py", {}},
      {"an unclosed `python calc.py 1", "calc.py", {}},
      {request, "C:/work/calc.py", {"3", "4"}},
      {request, "main.py", {}},
      {"Try `python calc.py` then `python ./calc.py --n 5`.", "calc.py", {"--n", "5"}},
      {"`python calc.py 1`", "", {}},
      {"`python mycalc.py 1`", "calc.py", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(extract_run_arguments_for_file(c.request, c.program), c.args) << c.request << " / " << c.program;
}

}  // namespace
}  // namespace sivo::operator_::run_gates
