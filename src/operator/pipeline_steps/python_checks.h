// The operator's Python checks: the one pytest check of a folder, the targeted retry of new tests
// with a compatibility shim for old projects, a benchmark solution's own test file, the helper
// command and the script check, and the code-task harness that picks the check for what a task
// changed. The project's tests and model-written code run through the bash runner (the operator's
// bash tool and its sandbox); the node's own helper commands through the one Python runner.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/python_runner.h"
#include "operator/pipeline_steps/shell_result.h"
#include "operator/pipeline_steps/step_callables.h"

namespace sivo::http {
class BlockingPool;
}

namespace sivo::operator_::pipeline_steps {

enum class PytestStatus { failed = 0, passed = 1, not_run = 2 };
struct PytestOutcome {
  PytestStatus status = PytestStatus::not_run;
  std::string text;
};
// pytest in the folder, 60 s.
boost::asio::awaitable<PytestOutcome> run_pytest_check(std::filesystem::path folder, BashRunner bash);

// The test functions the change added: from the diff of the project against `base` (the commit
// the run started from) and the untracked test files, at most 20 names.
struct AddedTests {
  std::vector<std::string> files;
  std::vector<std::string> names;
};
AddedTests added_python_tests(std::string_view patch);
// The retry of only the added tests with the shim on PYTHONPATH, when a pytest run failed on an
// import error of an old project; none when it does not apply. `shim_root` holds the shim folder
// (the node's private temporary root, which the sandbox sees). The project's diff and the shim's
// file are read and written through `blocking` (inline without one).
boost::asio::awaitable<std::optional<std::string>> run_changed_pytests(
    std::string command, std::string output, std::optional<std::filesystem::path> project_dir,
    std::string base_head, std::filesystem::path shim_root, BashRunner bash,
    BlockingWork* blocking = nullptr);
// The shim module text.
std::string_view python_compat_shim();

// A benchmark solution checked with its own test file beside it ("<name>_test.py",
// "test_solution.py" or "test.py"): (passed, report), or none when the file is not one or has no
// test file. A solution is a Python file under "/tmp/bench_", or, in a run whose request is a
// coding benchmark (`benchmark_run`), any Python file of the run's folder (the benchmark's folder
// mapped into the run's worktree).
boost::asio::awaitable<std::optional<std::pair<bool, std::string>>> run_benchmark_pytest(
    std::filesystem::path file, BashRunner bash, bool benchmark_run = false);

// A helper command of ours with the one Python runner, its outcome unchanged.
boost::asio::awaitable<PythonRunOutcome> run_pyops_command(const std::atomic<http::BlockingPool*>& pool,
                                                           std::chrono::milliseconds limit,
                                                           std::vector<std::string> args);
struct ScriptCheck {
  bool passed = false;
  std::string output;
};
// One script run for 15 s: stdout (and stderr when it is not blank), its last 30 lines.
ScriptCheck script_check_from(const PythonRunOutcome& outcome);
boost::asio::awaitable<ScriptCheck> run_python_script_check(const std::atomic<http::BlockingPool*>& pool,
                                                            std::vector<std::string> args);

// The code-task harness: pytest when Python changed, `node --check` of each changed script file
// otherwise, else the edit-only report.
struct HarnessResult {
  bool passed = true;
  std::string report;
};
struct HarnessInputs {
  std::vector<std::string> changed;
  std::filesystem::path project_root;
  std::string base_head;            // the run's start commit, for the targeted retry
  std::filesystem::path shim_root;  // where the retry's shim goes
  BlockingWork* blocking = nullptr;  // where the retry reads the diff and writes its shim
};
boost::asio::awaitable<HarnessResult> run_code_task_harness(HarnessInputs in, BashRunner bash);

}  // namespace sivo::operator_::pipeline_steps
