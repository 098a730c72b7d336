// Which tests an edited Python file answers to, and how pytest's end becomes a verdict.
#include "operator/builder/impacted_test_sweep.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"

namespace sivo::operator_::builder {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x = 1\n";
}

TEST(ImpactedTestSweep, TheTestsAreChosenByTheFilesName) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // relative to the folder
    std::string changed;
    std::optional<std::string> command;
    std::string cwd;  // relative
    std::string reason_start;
  };
  const std::vector<Case> cases = {
      {"beside and in tests",
       {"pkg/calc.py", "pkg/test_calc.py", "pkg/tests/calc_test.py"},
       "pkg/calc.py",
       "python3 -m pytest -q test_calc.py tests/calc_test.py",
       "pkg",
       "matched impacted pytest file(s): test_calc.py, "},
      {"a test in a tests folder",
       {"pkg/tests/test_calc.py"},
       "pkg/tests/test_calc.py",
       "python3 -m pytest -q tests/test_calc.py",
       "pkg",
       "matched impacted pytest file(s): tests/test_calc.py"},
      {"no counterpart, a local suite",
       {"pkg/calc.py", "pkg/tests/test_other.py"},
       "pkg/calc.py",
       "python3 -m pytest -q",
       "pkg",
       "no exact pytest counterpart found for calc.py; running the local pytest suite"},
      {"upper-case extension",
       {"pkg/calc.PY", "pkg/test_calc.py"},
       "pkg/calc.PY",
       "python3 -m pytest -q test_calc.py",
       "pkg",
       "matched"},
      {"no tests at all", {"pkg/calc.py", "pkg/helpers.py"}, "pkg/calc.py", std::nullopt, "", ""},
      {"not Python", {"pkg/calc.js", "pkg/test_calc.py"}, "pkg/calc.js", std::nullopt, "", ""},
      {"missing file", {"pkg/test_calc.py"}, "pkg/calc.py", std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sivo::testing::TempDir dir;
    for (const std::string& f : c.files) touch(dir.path() / f);
    const auto plan = plan_impacted_test_sweep(dir.path() / c.changed);
    ASSERT_EQ(plan.has_value(), c.command.has_value());
    if (!plan) continue;
    EXPECT_EQ(plan->command, *c.command);
    EXPECT_EQ(plan->root, dir.path() / c.cwd);
    EXPECT_TRUE(plan->reason.starts_with(c.reason_start)) << plan->reason;
    EXPECT_EQ(std::vector<std::string>(plan->args.begin(), plan->args.begin() + 3),
              (std::vector<std::string>{"-m", "pytest", "-q"}));
  }
}

TEST(ImpactedTestSweep, OnlyAnAssertionFailureCountsAsTestsTheEditBroke) {
  struct Case {
    std::optional<int> code;
    std::string output;
    std::string named;
  };
  const std::vector<Case> cases = {
      {0, "1 passed", "Passed"},
      {5, "no tests ran", "NoTests"},
      {1, "E   assert 6 == 5\n1 failed", "AssertionFailed"},
      {1, "/usr/bin/python3: No module named pytest", "Unavailable(\"pytest is not installed\")"},
      {1, "INTERNALERROR> Traceback", "Aborted(\"pytest ended without an assertion verdict (exit code 1)\")"},
      {1, "  !!!!!!! _pytest.outcomes.Exit: stop !!!!!!!",
       "Aborted(\"pytest ended without an assertion verdict (exit code 1)\")"},
      {2, "Interrupted: 1 error during collection",
       "Aborted(\"pytest ended without an assertion verdict (exit code 2)\")"},
      {std::nullopt, "", "Aborted(\"pytest ended without an exit status\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(sweep_outcome_name(classify_pytest_outcome(c.code, c.output)), c.named);
  }
}

TEST(ImpactedTestSweep, TheOutputShowsWhatRanAndHowItEnded) {
  const SweepResult only_err = judge_sweep_run({.exit_code = 1, .out = "  ", .err = "E boom\n"});
  EXPECT_EQ(only_err.output, "E boom\n(exit code 1)");
  const SweepResult both = judge_sweep_run({.exit_code = 0, .out = "1 passed\n", .err = "warn"});
  EXPECT_EQ(both.output, "1 passed\n--- stderr ---\nwarn\n(exit code 0)");
  EXPECT_EQ(both.outcome.verdict, SweepVerdict::passed);
  const SweepResult late = judge_sweep_run({.timed_out = true});
  EXPECT_EQ(late.outcome.verdict, SweepVerdict::timed_out);
  EXPECT_EQ(late.output, "impacted test sweep timed out after 45s\n(no exit status: the sweep was stopped)");
  const SweepResult never = judge_sweep_run({.start_error = std::string("no sandbox")});
  EXPECT_EQ(never.outcome.verdict, SweepVerdict::unavailable);
  EXPECT_EQ(never.output,
            "failed to start impacted test sweep: no sandbox\n(no exit status: the sweep never started)");
}

}  // namespace
}  // namespace sivo::operator_::builder
