// The one way code a model wrote runs after its run (behaviour probes, the produced command-line
// program, pipelines, tests, the compile check): the Python interpreter in the run account's shell
// sandbox, without network, with only the working folder writable and the node's private temporary
// root as its /tmp, under a time limit and the run's cancel (which ends the child and everything it
// started). It never runs on the host outside the sandbox: a node whose sandbox cannot run here
// reports that Python could not start.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/process.h"
#include "core/python_runner.h"
#include "operator/contracts/contract_run.h"

namespace sivo::operator_ {
struct OperatorServices;
}

namespace sivo::operator_::contracts {

inline constexpr std::chrono::seconds kProbeLimit{20};
inline constexpr std::chrono::seconds kScriptLimit{20};
inline constexpr std::chrono::seconds kPipelineLimit{30};

struct PythonRun {
  std::vector<std::string> args;
  std::filesystem::path folder;  // the working folder: the only one it may write
  std::chrono::milliseconds limit = kScriptLimit;
  bool read_only = false;  // the folder is seen but cannot be changed
};

// The message when the sandboxed interpreter cannot start (it begins "Running Python").
std::string python_cannot_start(std::string_view why);

// A sandboxed child's end as the runner's outcome: a cancelled child could not finish; one past its
// limit timed out; otherwise its output decoded as UTF-8 (invalid sequences replaced) and its code.
PythonRunOutcome python_outcome_of(const ProcessOutcome& ended);

// In the sandbox of the node the services table reaches, with its environment's interpreter.
boost::asio::awaitable<PythonRunOutcome> run_python_async(const OperatorServices& services,
                                                          std::shared_ptr<RunContext> run, PythonRun call);
// The same within what is left of the checks' shared budget.
boost::asio::awaitable<PythonRunOutcome> run_python_async(ContractRun& run, PythonRun call);

// A behaviour probe's answer: pass, a contract failure with at most 400 characters of what it said,
// or no decision (the interpreter did not start or ran out its time, the script exited 2 because
// what it tests does not exist, or the module does not parse, which is the compile check's part).
struct ProbeVerdict {
  enum class Kind { pass, fail, inconclusive } kind = Kind::inconclusive;
  std::string detail;
};
ProbeVerdict probe_verdict_of(const PythonRunOutcome& outcome);

// `python -c script` in `folder`, 20 seconds.
boost::asio::awaitable<ProbeVerdict> run_python_probe(ContractRun& run, std::filesystem::path folder,
                                                      std::string script);

// The compile check of one file (nothing written beside it), 20 seconds: the code checks' report
// line, "Syntax OK" in it exactly when the file compiles.
boost::asio::awaitable<std::string> run_py_compile_check(ContractRun& run, std::filesystem::path file);
bool compiles(std::string_view report_line);

}  // namespace sivo::operator_::contracts
