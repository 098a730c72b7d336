#include "core/python_runner.h"

#include "core/process.h"
#include "core/text.h"

namespace sivo {
namespace {

std::optional<std::filesystem::path> look_up_python(const Env& env) {
  if (auto chosen = env::non_blank(env, "SIVO_PYTHON")) return find_program(*chosen, env);
  if (auto found = find_program("python3", env)) return found;
  return find_program("python", env);
}

// The process runner's failure as a Python run tells it: a child that could not be started is
// "failed to start command: <why>", any other failure of the run "command failed: <why>".
std::string run_failure(std::string_view message) {
  constexpr std::string_view kStart = "could not start ";
  if (message.starts_with(kStart))
    if (const size_t colon = message.find(": ", kStart.size()); colon != std::string_view::npos)
      return "failed to start command: " + std::string(message.substr(colon + 2));
  return "command failed: " + std::string(message);
}

}  // namespace

std::optional<std::filesystem::path> find_python(const Env& env) {
  if (&env == &ProcessEnv::instance()) {
    // Our own environment does not change under us: one lookup serves the process.
    static const std::optional<std::filesystem::path> once = look_up_python(env);
    return once;
  }
  return look_up_python(env);
}

bool is_python_on_path(const Env& env) { return find_python(env).has_value(); }

std::string python_unavailable_error() { return "Running Python isn't available on this machine."; }

PythonRunOutcome run_python_process(const std::vector<std::string>& args, const PythonRunOptions& options,
                                    const Env& env) {
  const auto python = options.interpreter ? options.interpreter : find_python(env);
  if (!python) return PythonRunError{python_unavailable_error()};
  ProcessSpec spec;
  spec.program = *python;
  spec.args = args;
  spec.working_dir = options.working_dir;
  spec.allow_listed_env = true;
  spec.env = options.extra_env;
  spec.stdin_text = options.stdin_text;
  spec.stdout_cap = options.output_cap;
  spec.stderr_cap = options.output_cap;
  spec.time_limit = options.time_limit;
  spec.cancel = options.cancel;
  Result<ProcessOutcome> outcome = run_process(spec);
  if (!outcome) return PythonRunError{"could not start python: " + run_failure(outcome.error().message)};
  if (outcome->timed_out) return PythonRunError{PythonTimedOut{}};
  PythonRunOutput out;
  out.stdout_text = text::lossy_utf8(outcome->out);
  out.stderr_text = text::lossy_utf8(outcome->err);
  if (outcome->signal == 0) out.exit_code = outcome->exit_code;
  out.success = out.exit_code == 0;
  return out;
}

bool python_available(const Env& env) {
  PythonRunOptions options;
  options.time_limit = std::chrono::seconds(10);
  const auto outcome = run_python_process({"--version"}, options, env);
  const auto* output = std::get_if<PythonRunOutput>(&outcome);
  return output != nullptr && output->success;
}

std::string describe_python_run_error(const PythonRunOutcome& outcome) {
  if (const auto* output = std::get_if<PythonRunOutput>(&outcome))
    return output->stdout_text + output->stderr_text;
  const auto& error = std::get<PythonRunError>(outcome);
  if (const auto* message = std::get_if<std::string>(&error)) return *message;
  return "python timed out";
}

}  // namespace sivo
