#include "operator/builder/python_project/sandboxed_python.h"

#include "core/log.h"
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

namespace {

std::string last_lines(std::string_view text, size_t n) {
  std::vector<std::string_view> lines = text::split_lines(text);
  const size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) out += (i > from ? "\n" : "") + std::string(lines[i]);
  return out;
}

}  // namespace

std::pair<bool, std::string> sandboxed_benchmark_report(const SandboxedPython& ran, std::string_view test_file) {
  if (const auto* why = std::get_if<std::string>(&ran)) {
    log::err("[benchmark-pytest] pytest could not start: " + *why);
    return {false, "[benchmark-pytest] ERROR — could not start pytest."};
  }
  const auto& outcome = std::get<ProcessOutcome>(ran);
  if (outcome.timed_out) return {false, "[benchmark-pytest] TIMEOUT — pytest did not finish in 45s."};
  const std::string tail = last_lines(text::lossy_utf8(outcome.out) + text::lossy_utf8(outcome.err), 20);
  const std::string verdict = outcome.exit_code == 0 ? "PASS " : "FAIL ";
  return {outcome.exit_code == 0, "[benchmark-pytest] " + verdict + std::string(test_file) + "\n" + tail};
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
