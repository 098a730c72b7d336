// Telling a check the machine could not run from code that fails it: the phase's own marker, and
// cargo's environment problems only in the output of a cargo command.
#include "operator/execute/harness_verdict.h"
#include "operator/testing/case_rows.h"

#include <gtest/gtest.h>

#include <string>

namespace sivo::operator_::execute {
namespace {

TEST(HarnessVerdict, OnlyAWordOfTheCommandNamedCargoRunsCargo) {
  const testing::Row<std::string, bool> cases[] = {
      {"cargo test", true},
      {"PYTHONDONTWRITEBYTECODE=1 cargo check --offline", true},
      {"cd crate && cargo test -q", true},
      {"/usr/bin/cargo build", true},
      {"python3 -m pytest -q", false},
      {"./run_cargo_tests.sh", false},
      {"echo cargo-test", false},
      {"", false},
  };
  testing::expect_rows(cases, [](const std::string& command) { return command_runs_cargo(command); });
}

TEST(HarnessVerdict, ACargoLockIsTheMachinesButACompileErrorOrAPythonTracebackIsTheCodes) {
  const struct {
    std::string report;
    std::string command;
    bool could_not_run;
  } cases[] = {
      {"[infra-unavailable] Command refused: sandbox execution is unavailable.", "python3 -m pytest", true},
      {"Blocking waiting for file lock on build directory\n(exit code 101)", "cargo test", true},
      {"error: could not execute process `rustc -vV` (never executed)\n(exit code 101)", "cargo check", true},
      {"error: failed to create directory `/t/debug`\nNo space left on device (os error 28)", "cargo build",
       true},
      {"error[E0425]: cannot find value `x` in this scope\nerror: could not compile `calc`", "cargo test",
       false},
      {"thread 'main' panicked at src/main.rs:3:5\ntest result: FAILED. 0 passed; 1 failed", "cargo test",
       false},
      // The same words from pytest are the code's own failure: the test ran and the code broke.
      {"FileNotFoundError: [Errno 2] No such file or directory: 'data.txt'\n1 failed", "python3 -m pytest",
       false},
      {"1 failed in 0.01s\n(exit code 1)", "cargo test", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(harness_could_not_run(c.report, c.command), c.could_not_run) << c.report;
}

}  // namespace
}  // namespace sivo::operator_::execute
