// The project's tests gate: after-runs judged against the before-picture (only a test the run
// broke holds completion back), the setup changes that make the two pictures incomparable, and
// the refusal's text.
#include "operator/kernel/project_tests_gate.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/log.h"
#include "core/testing/temp_dir.h"
#include "operator/kernel/agent_kernel_loop.h"
#include "operator/run/run_context.h"

namespace sivo::operator_::kernel {
namespace {

namespace br = pipeline_steps;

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

// The line that says how the project tests itself names what revealed the setup (the test
// script), not the file the run was about to change.
TEST(ProjectTestsGate, TheSetupLineNamesWhatRevealedTheSetup) {
  sivo::testing::TempDir dir;
  std::ofstream(dir.path() / "package.json") << R"({"scripts": {"test": "node check.js"}})";
  kernel_loop::KernelState s;
  log::Capture captured;
  kernel_loop::prepare_project_tests(s, {(dir.path() / "app.js").string()});
  ASSERT_TRUE(s.tests.plan);
  EXPECT_TRUE(captured.contains("this project tests itself with npm test in " + dir.path().string() +
                                " (found from package.json test script: node check.js)"));
}

// The anchor is the first touched path of a kind that has tests (a note is passed over), and a
// relative path is read from the run's project folder, not from the node's own folder.
TEST(ProjectTestsGate, TheSetupIsFoundFromTheFirstTestablePathInTheRunsProject) {
  sivo::testing::TempDir dir;
  std::ofstream(dir.path() / "package.json") << R"({"scripts": {"test": "node check.js"}})";
  kernel_loop::KernelState s;
  s.in.run = make_run_context(1, "fix the app");
  s.in.run->project_folder = dir.path();
  log::Capture captured;
  kernel_loop::prepare_project_tests(s, {"notes.md", "src/app.ts"});
  ASSERT_TRUE(s.tests.plan);
  EXPECT_EQ(s.tests.plan->display, "npm test");
  EXPECT_EQ(s.tests.plan->project_dir, dir.path());
  kernel_loop::KernelState unrooted;
  kernel_loop::prepare_project_tests(unrooted, {"notes.md"});
  EXPECT_FALSE(unrooted.tests.plan);
  EXPECT_TRUE(captured.contains("[project_tests] no test setup found near notes.md - nothing to run"));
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
  // An edited test file no longer has the fingerprint it had; a test file added beside the kept
  // one changes nothing that was there; another folder is not the same project.
  after.fingerprint.test_files = {"tests/test_a.py:77b0"};
  EXPECT_EQ(tests_setup_change(before, after), "a test file this project had (tests/test_a.py)");
  after.fingerprint.test_files = {"tests/test_new.py:5e5e", "tests/test_a.py:9f2c"};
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

// The person's sentences about the tests: each verdict's line, and the closing of a run whose
// repairs gave up on a regression.
TEST(ProjectTestsGate, TheClosingSaysWhatTheTestsSaid) {
  struct Case {
    TestsVerdict verdict;
    std::string line;
  };
  const Case cases[] = {
      {{.kind = TestsVerdictKind::passed, .command = "pytest"},
       "I ran the project's tests with `pytest` and they all pass."},
      {{.kind = TestsVerdictKind::still_failing, .command = "pytest", .failing = 2},
       "I ran the project's tests with `pytest`. 2 tests are still failing - the same ones that were failing "
       "before I started, so none of them are from my change."},
      {{.kind = TestsVerdictKind::failing_without_baseline, .command = "pytest", .failing = 1},
       "I ran the project's tests with `pytest` and 1 test is failing. I did not get a picture of the suite "
       "before I started, so I cannot tell you whether my change caused them."},
      {{.kind = TestsVerdictKind::no_tests, .command = "pytest"},
       "I ran `pytest` and it collected no tests. Nothing was checked, so I am not going to tell you the "
       "tests "
       "pass."},
      {{.kind = TestsVerdictKind::could_not_run, .command = "pytest", .reason = "pytest is not installed"},
       "I could not run the project's tests here (`pytest`): pytest is not installed."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_tests_verdict(c.verdict), c.line);
    EXPECT_EQ(tests_closing_sentence(c.verdict, false, 0), " " + c.line);
  }
  TestsVerdict broke{.kind = TestsVerdictKind::regression, .command = "pytest"};
  for (int i = 0; i < 7; ++i) broke.new_failing.push_back("t" + std::to_string(i));
  EXPECT_EQ(
      tests_closing_sentence(broke, true, 4),
      " VERIFICATION FAILED and this is a PARTIAL delivery: 7 tests were passing before my change and still "
      "failing now under `pytest`: t0, t1, t2, t3, t4, and 2 more. I tried 4 times to put that right and "
      "could "
      "not, so I stopped trying and am telling you rather than leaving it for you to find.");
  broke.new_failing.clear();
  EXPECT_TRUE(
      tests_closing_sentence(broke, true, 1)
          .starts_with(" VERIFICATION FAILED and this is a PARTIAL delivery: `pytest` is worse than it was "
                       "before my change. I tried 1 time to"));
}

TEST(ProjectTestsGate, AChangeWithoutATestOfItsOwnIsMeasuredAndAskedForOne) {
  sivo::testing::TempDir dir;
  auto put = [&](const std::string& name, const std::string& body) {
    const auto path = dir.path() / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << body;
    return path.string();
  };
  const std::string module = put("calc.py", "def add(a, b):\n    return a + b\n");
  const std::string inline_test = put("checks.py", "def test_add():\n    assert True\n");
  const std::string named_test = put("tests/test_calc.py", "x = 1\n");
  const std::string page = put("index.html", "<p>\n");
  br::ProjectTestCommand plan{
      .project_dir = dir.path(), .display = "python -m pytest -q", .kind = br::TestKind::pytest};

  EXPECT_EQ(test_request_candidates(plan, {module, page, inline_test}),
            (std::vector<std::string>{module, inline_test}));
  const std::pair<std::string, bool> tests[] = {{module, false}, {inline_test, true}, {named_test, true}};
  for (const auto& [path, is_test] : tests)
    EXPECT_EQ(counts_as_test(br::TestKind::pytest, path), is_test) << path;
  EXPECT_TRUE(counts_as_test(br::TestKind::npm, "/p/src/app.spec.ts"));
  EXPECT_TRUE(counts_as_test(br::TestKind::go, "/p/calc_test.go"));
  EXPECT_FALSE(counts_as_test(br::TestKind::go, "/p/calc.go"));

  // git lists the changed file with its added lines; a file it does not list is new, all of it.
  EXPECT_EQ(added_lines("7\t1\tcalc.py\n", true, {module}), 7u);
  EXPECT_EQ(added_lines("7\t1\tother.py\n", true, {module}), 9u);
  EXPECT_EQ(added_lines("", false, {module}), 2u) << "without git output every readable file counts whole";
  EXPECT_EQ(added_lines("", false, {(dir.path() / "gone.py").string()}), std::nullopt) << "nothing measured";

  const std::string request = test_request_text(plan, {module});
  EXPECT_TRUE(
      request.starts_with("This project tests itself with `python -m pytest -q`, and your change to calc.py "
                          "added no test of its own."))
      << request;
  EXPECT_NE(request.find("in this project's tests directory, in a file named after the module you changed."),
            std::string::npos)
      << request;
}

// The accepted closing says what the tests found; after repair turns that gave up it says the
// verification failed, and only a regression makes the run partial.
TEST(ProjectTestsGate, TheAcceptedClosingCarriesTheTestsSentenceAndARegressionMakesItPartial) {
  ProjectTestsGate gate;
  EXPECT_EQ(accepted_tests_sentence(gate), "");
  EXPECT_FALSE(tests_partial_reason(gate));

  gate.verdict = TestsVerdict{.kind = TestsVerdictKind::passed, .command = "pytest -q"};
  EXPECT_EQ(accepted_tests_sentence(gate), " I ran the project's tests with `pytest -q` and they all pass.");
  EXPECT_FALSE(tests_partial_reason(gate));

  gate.verdict = TestsVerdict{.kind = TestsVerdictKind::still_failing, .command = "pytest -q", .failing = 2};
  EXPECT_TRUE(
      accepted_tests_sentence(gate).starts_with(" I ran the project's tests with `pytest -q`. 2 tests are "
                                                "still failing"))
      << accepted_tests_sentence(gate);

  gate.verdict = TestsVerdict{.kind = TestsVerdictKind::regression,
                              .command = "pytest -q",
                              .new_failing = {"a", "b", "c", "d", "e", "f", "g"}};
  gate.gave_up = true;
  gate.regression_count = 4;
  EXPECT_EQ(
      accepted_tests_sentence(gate),
      " VERIFICATION FAILED and this is a PARTIAL delivery: 7 tests were passing before my change and still "
      "failing now under `pytest -q`: a, b, c, d, e, and 2 more. I tried 4 times to put that right and could "
      "not, so I stopped trying and am telling you rather than leaving it for you to find.");
  EXPECT_EQ(tests_partial_reason(gate),
            "`pytest -q` fails on a test that passed before, and 4 attempts to repair it did not");

  gate.verdict->new_failing.clear();
  EXPECT_TRUE(
      accepted_tests_sentence(gate).starts_with(" VERIFICATION FAILED and this is a PARTIAL delivery: "
                                                "`pytest -q` is worse than it was before my change."))
      << accepted_tests_sentence(gate);
}

}  // namespace
}  // namespace sivo::operator_::kernel
