// The non-web ship: the deliverable it picks from the goal and the written
// files, the test file it finds beside a program, the verdict table, and the runs themselves as
// real children in the node's shell sandbox (a hang killed on its bound, the output compared, the
// program's own pytest file run).
#include "operator/kernel/nonweb_ship.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/testing/temp_dir.h"
#include "operator/code_checks/tool_checks.h"
#include "operator/testing/put_file.h"
#include "sandbox/sandbox.h"

namespace sivo::operator_::kernel {
namespace {

using sivo::operator_::testing::put_file;

namespace fs = std::filesystem;

TEST(NonwebShipChoice, TheDeliverableComesFromThePrimaryThenTheGoalsNameThenTheNewestWrite) {
  sivo::testing::TempDir dir;
  EXPECT_EQ(nonweb_candidate_name("Write the totals to out/report.csv."), "out/report.csv");
  EXPECT_EQ(nonweb_candidate_name("Make (a.py) then \"tool.py\"!"), "tool.py");
  EXPECT_EQ(nonweb_candidate_name("use x.js or a.b"), std::nullopt) << "x.js is under five characters";
  const fs::path report = put_file(dir.path() / "sub" / "Report.CSV", "a,b\n");
  const fs::path notes = put_file(dir.path() / "notes.txt", "n\n");
  const std::vector<std::string> written = {report.string(), notes.string(),
                                            (dir.path() / "gone.py").string()};
  // The goal's name wins over the newest write, in any case; a written file that is gone is skipped.
  EXPECT_EQ(pick_nonweb_deliverable(std::nullopt, written, "Write report.csv."), report);
  EXPECT_EQ(pick_nonweb_deliverable(std::nullopt, written, "Write the totals"), notes);
  const fs::path primary = put_file(dir.path() / "main.py", "print(1)\n");
  EXPECT_EQ(pick_nonweb_deliverable(primary, written, "Write report.csv."), primary);
  EXPECT_EQ(pick_nonweb_deliverable(dir.path() / "missing.py", {}, "x"), std::nullopt);
}

TEST(NonwebShipChoice, InterpretersAndTheTestFileBesideAProgram) {
  EXPECT_EQ(nonweb_interpreter("a/B.PY"), "python3");
  EXPECT_EQ(nonweb_interpreter("x.mjs"), "node");
  EXPECT_EQ(nonweb_interpreter("x.ts"), std::nullopt);
  EXPECT_EQ(nonweb_interpreter("x.rb"), std::nullopt);
  sivo::testing::TempDir dir;
  const fs::path tool = put_file(dir.path() / "tool.py", "");
  EXPECT_EQ(beside_test_file(tool), std::nullopt) << "no test file at all";
  const fs::path other = put_file(dir.path() / "test_other.py", "");
  EXPECT_EQ(beside_test_file(tool), other) << "the only test file of the folder";
  put_file(dir.path() / "helpers_test.py", "");
  EXPECT_EQ(beside_test_file(tool), std::nullopt) << "two unrelated test files and no candidate name";
  const fs::path own = put_file(dir.path() / "test_tool.py", "");
  EXPECT_EQ(beside_test_file(tool), own);
  EXPECT_EQ(beside_test_file(own), std::nullopt) << "a test is never tested";
}

TEST(NonwebShipVerdict, TheTableInItsRowOrder) {
  const NonwebRuns clean{.syntax_ok = true, .runs_clean = true};
  const NonwebRuns wrong_output{.syntax_ok = true, .runs_clean = true, .output_ok = false};
  const NonwebRuns hung{.syntax_ok = true, .runs_clean = false};
  const NonwebRuns tests_fail{.syntax_ok = true, .runs_clean = true, .pytest = PytestResult::failed};
  const NonwebRuns tests_pass_hung{.syntax_ok = true, .runs_clean = false, .pytest = PytestResult::passed};

  NonwebShipVerdict v = nonweb_ship_verdict("/w/a.py", clean, false, 6, 4, std::nullopt);
  EXPECT_EQ(v.status, "done");
  EXPECT_TRUE(v.ship_ok);
  EXPECT_EQ(v.text, "/w/a.py: written\ncompile: passed\nrun: passed (exit 0) after 6 iteration(s)");
  EXPECT_EQ(v.convergence_line, "converged: non-web deliverable compiles AND runs clean");

  v = nonweb_ship_verdict("/w/a.py", clean, true, 6, 4, std::nullopt);
  EXPECT_EQ(v.status, "partial");
  EXPECT_TRUE(
      v.text.starts_with("integrity check: failed after 6 iteration(s) - the run left /w/a.py broken"));

  v = nonweb_ship_verdict("/w/a.py", wrong_output, false, 6, 4, std::string("Total: \"3\""));
  EXPECT_EQ(v.status, "partial");
  EXPECT_EQ(
      v.text,
      "/w/a.py: written\nrun: passed (exit 0) after 6 iteration(s)\noutput: does not match what the task "
      "asks for — it must print \"Total: \\\"3\\\"\"");

  for (const NonwebRuns& runs : {hung, tests_fail}) {
    v = nonweb_ship_verdict("/w/a.py", runs, false, 6, 4, std::nullopt);
    EXPECT_EQ(v.status, "partial");
    EXPECT_FALSE(v.ship_ok);
    EXPECT_TRUE(
        v.text.starts_with("Shipped an HONEST PARTIAL after 6 iteration(s): the deliverable (/w/a.py)"))
        << v.text;
    EXPECT_NE(v.text.find("no progress for 4 turns"), std::string::npos);
    EXPECT_EQ(v.convergence_line,
              "converged: non-web deliverable written + syntax-verified, model plateaued");
  }
  // Passing tests decide, but the closing text does not claim the bare run passed.
  v = nonweb_ship_verdict("/w/a.py", tests_pass_hung, false, 6, 4, std::nullopt);
  EXPECT_EQ(v.status, "done");
  EXPECT_EQ(v.text.find("run: passed (exit 0)"), std::string::npos) << v.text;
  EXPECT_NE(v.text.find("tests: passed"), std::string::npos) << v.text;
}

class NonwebRunsInTheSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path() / "data");
    fs::create_directories(dir.path() / "work");
    services.sandbox = code_checks::shell_sandbox_wrap(sandbox, 1, env);
    services.limits = {.clean_run = std::chrono::milliseconds(1500),
                       .output_run = std::chrono::milliseconds(1500),
                       .tests = std::chrono::milliseconds(20000)};
    if (!sandbox.layout_for(dir.path() / "work", 1, false)) GTEST_SKIP() << sandbox.unavailable_reason();
  }
  // The system's interpreter, which has pytest.
  const MapEnv env{{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                   {"SIVO_PYTHON", "/usr/bin/python3"},
                   {"HOME", env::non_blank(ProcessEnv::instance(), "HOME").value_or("/root")}};
  sivo::testing::TempDir dir;
  sandbox::ShellSandbox sandbox{env, dir.path() / "data", env::non_blank(env, "HOME").value_or("/root")};
  NonwebRunServices services{.checks = code_checks::CodeCheckServices{env}};
};

TEST_F(NonwebRunsInTheSandbox, AHangIsKilledOnItsBoundAndLeavesNothingRunning) {
  const fs::path tick = dir.path() / "work" / "ticks";
  const fs::path program =
      put_file(dir.path() / "work" / "spin.py",
          "import time\nwhile True:\n    with open('ticks', 'a') as f:\n        f.write('.')\n"
          "    time.sleep(0.02)\n");
  const NonwebRuns runs = run_nonweb_checks(services, program, "Write spin.py");
  EXPECT_TRUE(runs.syntax_ok);
  EXPECT_FALSE(runs.runs_clean);
  EXPECT_EQ(runs.pytest, PytestResult::not_run);
  ASSERT_TRUE(fs::exists(tick)) << "the program ran, in its own folder";
  const auto size = fs::file_size(tick);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(fs::file_size(tick), size) << "the killed program no longer writes";
}

TEST_F(NonwebRunsInTheSandbox, OutputIsComparedWithTheRequestsArgumentsAndTheOwnTestsDecide) {
  const fs::path program = put_file(dir.path() / "work" / "add.py",
                               "import sys\ndef add(a, b):\n    return a + b\nif __name__ == '__main__':\n   "
                               " args = sys.argv[1:] or ['0', "
                               "'0']\n    print('sum', add(int(args[0]), int(args[1])))\n");
  const std::string goal = "Write add.py: `python add.py 3 4` prints \"sum 7\".";
  NonwebRuns runs = run_nonweb_checks(services, program, goal);
  EXPECT_TRUE(runs.runs_clean);
  EXPECT_TRUE(runs.output_ok);
  runs = run_nonweb_checks(services, program, "Write add.py: `python add.py 3 4` prints \"sum 8\".");
  EXPECT_TRUE(runs.runs_clean);
  EXPECT_FALSE(runs.output_ok);

  put_file(dir.path() / "work" / "test_add.py",
      "from add import add\n\ndef test_add():\n    assert add(2, 3) == 5\n");
  EXPECT_EQ(run_nonweb_checks(services, program, goal).pytest, PytestResult::passed);
  put_file(dir.path() / "work" / "test_add.py",
      "from add import add\n\ndef test_add():\n    assert add(2, 3) == 6\n");
  EXPECT_EQ(run_nonweb_checks(services, program, goal).pytest, PytestResult::failed);
  EXPECT_FALSE(fs::exists(dir.path() / "work" / ".pytest_cache")) << "the person's folder gets no cache";

  // An interpreter without pytest runs no tests, and the runs decide (it lives in the folder the
  // sandbox shows).
  put_file(dir.path() / "work" / "bin" / "python3",
      "#!/bin/sh\nif [ \"$1\" = -m ]; then echo 'No module named pytest' >&2; exit 1; fi\n"
      "exec /usr/bin/python3 \"$@\"\n");
  fs::permissions(dir.path() / "work" / "bin" / "python3", fs::perms::owner_all);
  const MapEnv bare{{"PATH", "/usr/bin:/bin"},
                    {"SIVO_PYTHON", (dir.path() / "work" / "bin" / "python3").string()}};
  const NonwebRunServices without_pytest{
      .checks = code_checks::CodeCheckServices{bare}, .sandbox = services.sandbox, .limits = services.limits};
  EXPECT_EQ(run_nonweb_checks(without_pytest, program, goal).pytest, PytestResult::not_run);
}

TEST_F(NonwebRunsInTheSandbox, ASyntaxErrorStopsBeforeAnyRunAndNoSandboxRunsNothing) {
  const fs::path broken = put_file(dir.path() / "work" / "bad.py", "def f(:\n");
  const NonwebRuns bad = run_nonweb_checks(services, broken, "Write bad.py");
  EXPECT_FALSE(bad.syntax_ok);
  EXPECT_FALSE(bad.runs_clean);

  const fs::path fine = put_file(dir.path() / "work" / "ok.py", "open('ran', 'w').write('x')\n");
  NonwebRunServices unboxed{.checks = code_checks::CodeCheckServices{env}};
  const NonwebRuns runs = run_nonweb_checks(unboxed, fine, "Write ok.py that prints \"never\"");
  EXPECT_TRUE(runs.syntax_ok);
  EXPECT_FALSE(runs.runs_clean);
  EXPECT_TRUE(runs.output_ok);
  EXPECT_FALSE(fs::exists(dir.path() / "work" / "ran"))
      << "a program the model wrote never runs outside the box";
}

}  // namespace
}  // namespace sivo::operator_::kernel
