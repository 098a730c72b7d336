#include "operator/contracts/python_run.h"

#include "core/text.h"
#include "operator/code_checks/tool_checks.h"
#include "operator/model/operator_state.h"
#include "operator/run/operator_services.h"
#include "sandbox/sandbox.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::operator_::contracts {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string python_cannot_start(std::string_view why) {
  return "Running Python in the sandbox failed: " + std::string(why);
}

PythonRunOutcome python_outcome_of(const ProcessOutcome& ended) {
  if (ended.cancelled) return PythonRunError(python_cannot_start("the run was cancelled"));
  if (ended.timed_out) return PythonRunError(PythonTimedOut{});
  PythonRunOutput out;
  out.stdout_text = text::lossy_utf8(ended.out);
  out.stderr_text = text::lossy_utf8(ended.err);
  if (ended.signal == 0) out.exit_code = ended.exit_code;
  out.success = ended.signal == 0 && ended.exit_code == 0;
  return out;
}

boost::asio::awaitable<PythonRunOutcome> run_python_async(const OperatorServices& services,
                                                          std::shared_ptr<RunContext> run, PythonRun call) {
  if (run && run_interrupt_requested(run.get()))
    co_return PythonRunError(python_cannot_start("the run was cancelled"));
  if (call.limit <= 0ms) co_return PythonRunError(PythonTimedOut{});
  sandbox::ShellSandbox* sandbox = node_shell_sandbox(services.node);
  if (!sandbox) co_return PythonRunError(python_cannot_start("this node has no sandbox"));
  const std::optional<fs::path> python = find_python(services.environment());
  if (!python) co_return PythonRunError(python_unavailable_error());
  sandbox::SandboxedProgram program{.folder = std::move(call.folder),
                                    .account_id = run ? run->account_id : kOwnerAccountId,
                                    .program = python->string(),
                                    .args = std::move(call.args),
                                    .limit = call.limit,
                                    .read_only = call.read_only,
                                    .cancel = run ? run->cancel_token() : nullptr};
  // Named awaitable: g++ 12 may destroy a temporary of a co_await expression twice.
  auto running = run_blocking_work(
      services.node, [sandbox, program] { return sandbox::run_sandboxed_program(*sandbox, program); });
  const std::optional<ProcessOutcome> ended = co_await std::move(running);
  if (!ended) {
    const std::string why = sandbox->unavailable_reason();
    co_return PythonRunError(python_cannot_start(why.empty() ? "the folder or the interpreter is missing" : why));
  }
  co_return python_outcome_of(*ended);
}

boost::asio::awaitable<PythonRunOutcome> run_python_async(ContractRun& run, PythonRun call) {
  call.limit = run.within_budget(call.limit);
  auto running = run_python_async(*operator_services(run.state), run.run, std::move(call));
  PythonRunOutcome outcome = co_await std::move(running);
  co_return outcome;
}

ProbeVerdict probe_verdict_of(const PythonRunOutcome& outcome) {
  const auto* out = std::get_if<PythonRunOutput>(&outcome);
  if (!out) return {};
  if (out->success) return {ProbeVerdict::Kind::pass, {}};
  if (out->exit_code == 2) return {};
  const std::string joined = out->stdout_text + out->stderr_text;
  if (joined.find("SyntaxError") != std::string::npos || joined.find("IndentationError") != std::string::npos)
    return {};
  return {ProbeVerdict::Kind::fail, text::utf8_prefix_chars(text::trim(joined), 400)};
}

boost::asio::awaitable<ProbeVerdict> run_python_probe(ContractRun& run, fs::path folder, std::string script) {
  PythonRun call{.args = {"-c", std::move(script)}, .folder = std::move(folder), .limit = kProbeLimit};
  auto running = run_python_async(run, std::move(call));
  const PythonRunOutcome outcome = co_await std::move(running);
  co_return probe_verdict_of(outcome);
}

boost::asio::awaitable<std::string> run_py_compile_check(ContractRun& run, fs::path file) {
  const fs::path absolute = fs::absolute(file);
  PythonRun call{.args = {"-I", "-c", std::string(code_checks::py_compile_script()), absolute.string()},
                 .folder = absolute.parent_path(),
                 .limit = kProbeLimit,
                 .read_only = true};
  auto running = run_python_async(run, std::move(call));
  const PythonRunOutcome outcome = co_await std::move(running);
  co_return code_checks::py_compile_report(outcome);
}

bool compiles(std::string_view report_line) { return report_line.find("Syntax OK") != std::string_view::npos; }

}  // namespace sivo::operator_::contracts
