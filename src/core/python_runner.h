// The one Python runner: the interpreter is found once per process (`SIVO_PYTHON` when set, else
// "python3", else "python" on PATH: Debian installs no "python"), and every Python child starts
// through the process runner with the allow-listed environment, so no key, token or setting of
// ours reaches a script.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/env.h"
#include "core/request_context.h"

namespace sivo {

struct PythonRunOutput {
  std::string stdout_text;  // decoded as UTF-8, invalid sequences replaced
  std::string stderr_text;
  std::optional<int> exit_code;  // none when a signal ended the child
  bool success = false;          // exit code 0
};

struct PythonTimedOut {};
// A message (the interpreter is missing, the child could not start) or the time-out.
using PythonRunError = std::variant<std::string, PythonTimedOut>;
using PythonRunOutcome = std::variant<PythonRunOutput, PythonRunError>;

struct PythonRunOptions {
  std::optional<std::filesystem::path> working_dir;
  std::optional<std::string> stdin_text;
  std::optional<std::chrono::milliseconds> time_limit;
  std::shared_ptr<CancelToken> cancel;
  size_t output_cap = size_t{1} << 20;
  // Variables set for the child on top of the allow-listed environment (for example the module
  // path a script needs); nothing else of ours reaches it.
  std::map<std::string, std::optional<std::string>> extra_env;
  // An interpreter of its own (a virtual environment's) in place of the one the environment names.
  std::optional<std::filesystem::path> interpreter;
};

// The interpreter: `SIVO_PYTHON` (a path, or a name looked up on PATH) when set and not blank,
// else "python3", else "python". For the process environment the answer is looked up once and
// kept; any other Env is looked up on each call.
std::optional<std::filesystem::path> find_python(const Env& env = ProcessEnv::instance());
bool is_python_on_path(const Env& env = ProcessEnv::instance());

// True only when the interpreter starts and `--version` exits with code 0.
bool python_available(const Env& env = ProcessEnv::instance());

// Runs the interpreter with `args` and waits for it (blocking: call it from blocking work).
PythonRunOutcome run_python_process(const std::vector<std::string>& args,
                                    const PythonRunOptions& options = {},
                                    const Env& env = ProcessEnv::instance());

// An error message unchanged; the time-out as "python timed out"; an output as its stdout
// followed by its stderr.
std::string describe_python_run_error(const PythonRunOutcome& outcome);

// "Running Python isn't available on this machine." — the error when no interpreter is found.
std::string python_unavailable_error();

}  // namespace sivo
