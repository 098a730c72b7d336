// The interpreter of the one Python runner started in the node's shell sandbox for model-written
// code: the folder writable and nothing else of the machine's, no network, the run's cancel.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/process.h"
#include "operator/pipeline_steps/python_checks.h"
#include "operator/run/run_context.h"

namespace sivo::operator_ {
struct OperatorServices;
}

namespace sivo::operator_::builder::python_project {

// The child's outcome, or why it could not start (no sandbox, no interpreter).
using SandboxedPython = std::variant<ProcessOutcome, std::string>;
// The sandbox, the environment and the blocking pool are those of the node the services reach.
boost::asio::awaitable<SandboxedPython> run_sandboxed_python(const OperatorServices& services,
                                                             std::shared_ptr<RunContext> run,
                                                             std::filesystem::path folder,
                                                             std::vector<std::string> args,
                                                             std::chrono::milliseconds limit);

// The script check's report of a sandboxed run, as every script check words it
// (pipeline_steps::script_check_from): the time-out and start-failure texts, else the standard
// output (and the standard error when it is not blank), its last 30 lines.
pipeline_steps::ScriptCheck sandboxed_script_check(const SandboxedPython& ran);

// A benchmark solution's own pytest run as its report: "[benchmark-pytest] PASS <test>" (or FAIL)
// and the last 20 lines of what it printed, the time-out text, or "[benchmark-pytest] ERROR —
// could not start pytest." (why it could not goes to the log); passed only on exit code 0.
std::pair<bool, std::string> sandboxed_benchmark_report(const SandboxedPython& ran, std::string_view test_file);

// The py_compile report of a file the build wrote or keeps (on the blocking pool, with the node's
// environment); the run's written files list it.
boost::asio::awaitable<std::string> compile_written_python(const OperatorServices& services,
                                                           std::shared_ptr<RunContext> run,
                                                           std::filesystem::path file);

}  // namespace sivo::operator_::builder::python_project
