// The project's tests gate: after-runs judged against the before-picture (only a test the run
// broke holds completion back), the setup changes that make the two pictures incomparable, and
// the refusal's text.
#include "operator/kernel/project_tests_gate.h"

#include <gtest/gtest.h>

namespace sivo::operator_::kernel {
namespace {

namespace br = branches;

br::ProjectTestRun picture(br::TestVerdict verdict, std::set<std::string> failing = {},
                           std::optional<uint64_t> failed = std::nullopt) {
  br::ProjectTestRun run;
  run.verdict = verdict;
  run.display = "python3 -m pytest -q";
  run.failing_tests = std::move(failing);
  run.counted = failed.has_value();
  run.failed = failed.value_or(0);
  run.fingerprint = {.project_path = "/p", .display = run.display, .test_files = {"tests/test_a.py:9f2c"}};
  run.output_tail = "FAILED tests/test_a.py::test_c";
  return run;
}

TEST(ProjectTestsGate, OnlyATestTheRunBrokeBlocks) {
  using K = TestsVerdictKind;
  const auto failed = br::TestVerdict::failed;
  struct Case {
    const char* label;
    std::optional<br::ProjectTestRun> before;
    br::ProjectTestRun after;
    K kind;
    std::vector<std::string> new_failing;
  };
  const Case cases[] = {
      {"the same failures as before",
       picture(failed, {"a", "b"}),
       picture(failed, {"a", "b"}),
       K::still_failing,
       {}},
      {"one more failure",
       picture(failed, {"a", "b"}),
       picture(failed, {"a", "b", "c"}),
       K::regression,
       {"c"}},
      {"anything failing after a pass",
       picture(br::TestVerdict::passed),
       picture(failed, {"a"}),
       K::regression,
       {"a"}},
      {"counts only, the same number", picture(failed, {}, 2), picture(failed, {}, 2), K::still_failing, {}},
      {"counts only, more", picture(failed, {}, 2), picture(failed, {}, 3), K::regression, {}},
      {"no names and no counts", picture(failed), picture(failed), K::inconclusive, {}},
      {"no before-picture", std::nullopt, picture(failed, {"a"}), K::failing_without_baseline, {}},
      {"passing", picture(failed, {"a"}), picture(br::TestVerdict::passed), K::passed, {}},
      {"nothing collected",
       picture(br::TestVerdict::passed),
       picture(br::TestVerdict::no_tests),
       K::no_tests,
       {}},
      {"too slow",
       picture(br::TestVerdict::passed),
       picture(br::TestVerdict::timed_out),
       K::could_not_run,
       {}},
  };
  for (const auto& c : cases) {
    const TestsVerdict v = judge_after_run(c.before, c.after);
    EXPECT_EQ(v.kind, c.kind) << c.label;
    EXPECT_EQ(v.blocks(), c.kind == K::regression) << c.label;
    EXPECT_EQ(v.new_failing, c.new_failing) << c.label;
  }
}

TEST(ProjectTestsGate, AChangedTestSetupCannotBeAttributedToTheRun) {
  const br::ProjectTestRun before = picture(br::TestVerdict::failed, {"a"});
  br::ProjectTestRun after = picture(br::TestVerdict::failed, {"a", "b"});
  after.fingerprint.test_files = {"tests/test_other.py:11aa"};
  const TestsVerdict v = judge_after_run(before, after);
  EXPECT_EQ(v.kind, TestsVerdictKind::inconclusive);
  EXPECT_EQ(
      v.reason,
      "a test file this project had (tests/test_a.py) changed between the two readings, so what fails now "
      "cannot be attributed to this run");
  EXPECT_FALSE(v.blocks());
  // An edited test file is still the same file; another folder is not the same project.
  after.fingerprint.test_files = {"tests/test_a.py:77b0"};
  EXPECT_EQ(tests_setup_change(before, after), std::nullopt);
  after.fingerprint.project_path = "/q";
  EXPECT_EQ(tests_setup_change(before, after), "the project directory");
}

TEST(ProjectTestsGate, TheRefusalNamesTheBrokenTestsAndShowsTheOutput) {
  TestsVerdict v{
      .kind = TestsVerdictKind::regression, .command = "python3 -m pytest -q", .output = "E assert 1 == 2"};
  for (int i = 0; i < 13; ++i) v.new_failing.push_back("t" + std::to_string(i));
  const std::string text = regression_refusal(v);
  EXPECT_TRUE(
      text.starts_with("NOT DONE YET - I ran the project's own tests (python3 -m pytest -q) and these tests "
                       "passed before your change and fail now: t0, t1"))
      << text;
  EXPECT_NE(text.find("t11, and 1 more.\nThis is the real output, not a guess:\nE assert 1 == 2\n\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("Do not edit or delete the tests to make them pass."));
  v.new_failing.clear();
  EXPECT_NE(regression_refusal(v).find("and more tests fail now than before your change."),
            std::string::npos);
}

}  // namespace
}  // namespace sivo::operator_::kernel
