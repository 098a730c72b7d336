#include "operator/builder/python_project/sandboxed_python.h"

#include "core/python_runner.h"
#include "core/text.h"
#include "operator/code_checks/tool_checks.h"
#include "operator/model/operator_state.h"
#include "operator/run/operator_services.h"
#include "sandbox/sandbox.h"

namespace sivo::operator_::builder::python_project {

boost::asio::awaitable<SandboxedPython> run_sandboxed_python(const OperatorServices& services,
                                                             std::shared_ptr<RunContext> run,
                                                             std::filesystem::path folder,
                                                             std::vector<std::string> args,
                                                             std::chrono::milliseconds limit) {
  sandbox::ShellSandbox* sandbox = node_shell_sandbox(services.node);
  if (!sandbox) co_return SandboxedPython(std::string("sandbox execution is unavailable"));
  const std::optional<std::filesystem::path> python = find_python(services.environment());
  if (!python) co_return SandboxedPython(python_unavailable_error());
  sandbox::SandboxedProgram program{.folder = std::move(folder),
                                    .account_id = run ? run->account_id : kOwnerAccountId,
                                    .program = python->string(),
                                    .args = std::move(args),
                                    .limit = limit,
                                    .read_only = false,
                                    .cancel = run ? run->cancel_token() : nullptr};
  auto running = run_blocking_work(
      services.node, [sandbox, program] { return sandbox::run_sandboxed_program(*sandbox, program); });
  const std::optional<ProcessOutcome> ran = co_await std::move(running);
  if (!ran) co_return SandboxedPython(sandbox->unavailable_reason());
  co_return SandboxedPython(*ran);
}

pipeline_steps::ScriptCheck sandboxed_script_check(const SandboxedPython& ran) {
  if (const auto* why = std::get_if<std::string>(&ran))
    return pipeline_steps::script_check_from(PythonRunOutcome(PythonRunError(*why)));
  const auto& outcome = std::get<ProcessOutcome>(ran);
  if (outcome.timed_out) return pipeline_steps::script_check_from(PythonRunOutcome(PythonRunError(PythonTimedOut{})));
  PythonRunOutput output{.stdout_text = text::lossy_utf8(outcome.out),
                         .stderr_text = text::lossy_utf8(outcome.err),
                         .exit_code = outcome.exit_code >= 0 ? std::optional<int>(outcome.exit_code) : std::nullopt,
                         .success = outcome.exit_code == 0};
  return pipeline_steps::script_check_from(PythonRunOutcome(std::move(output)));
}

boost::asio::awaitable<std::string> compile_written_python(const OperatorServices& services,
                                                           std::shared_ptr<RunContext> run,
                                                           std::filesystem::path file) {
  if (run) run->written_files.add(file.string());
  auto work = [&env = services.environment(), file] {
    const code_checks::CodeCheckServices checks{env};
    return code_checks::run_py_compile_check(checks, file);
  };
  auto compiling = run_blocking_work(services.node, std::move(work));
  std::string report = co_await std::move(compiling);
  co_return report;
}

}  // namespace sivo::operator_::builder::python_project
