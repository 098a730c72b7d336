// The tests an edited Python file answers to, run once after the edit compiles: its own test files
// by name (test_<stem>.py, <stem>_test.py, beside it or in its tests folder), else the folder's
// local suite, else nothing. The run's outcome is a verdict (passed, an assertion failed) or the
// reason there is none (no tests, aborted, unavailable, timed out): only an assertion failure
// counts as tests the edit broke.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_::builder {

enum class SweepVerdict { passed, assertion_failed, no_tests, aborted, unavailable, timed_out };

struct SweepOutcome {
  SweepVerdict verdict = SweepVerdict::aborted;
  std::string reason;  // for aborted and unavailable
};

// Which tests, where, and why.
struct SweepPlan {
  std::string command;            // "python3 -m pytest -q <files>", as shown and logged
  std::vector<std::string> args;  // "-m", "pytest", "-q", then the files relative to `root`
  std::filesystem::path root;     // where pytest runs
  std::string reason;
};

// What one Python child of the sweep did: it never started (`start_error`), ran out of time, or
// ended (with its exit code, none when a signal ended it).
struct PythonChildRun {
  std::optional<std::string> start_error;
  bool timed_out = false;
  std::optional<int> exit_code;
  std::string out;
  std::string err;
};

inline constexpr std::chrono::seconds kSweepTimeLimit{45};

// A lower-cased file name that starts with "test_" or ends with "_test.py".
bool is_python_test_name(std::string_view name);

// A trimmed output line that starts with "!" and holds "Exit:", or starts with "INTERNALERROR":
// pytest stopped before giving an assertion verdict.
bool pytest_output_aborted(std::string_view output);

// The verdict of pytest's exit code and output.
SweepOutcome classify_pytest_outcome(std::optional<int> exit_code, std::string_view output);

// The sweep for the edited file; none for a file that is not Python, does not exist, or has no
// tests to run.
std::optional<SweepPlan> plan_impacted_test_sweep(const std::filesystem::path& changed);

// The run's outcome and its output as shown (the exit line appended).
struct SweepResult {
  SweepOutcome outcome;
  std::string output;
};
SweepResult judge_sweep_run(const PythonChildRun& run);

// "Passed", "AssertionFailed", "NoTests", "Aborted(\"...\")", "Unavailable(\"...\")", "TimedOut".
std::string sweep_outcome_name(const SweepOutcome& outcome);

}  // namespace sivo::operator_::builder
