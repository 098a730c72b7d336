#include "operator/run/python_probe.h"

#include <filesystem>

#include "core/text.h"
#include "server/python_async.h"

namespace sivo::operator_ {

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

std::string compile_report_of(const PythonRunOutcome& outcome) {
  if (const auto* error = std::get_if<PythonRunError>(&outcome)) {
    if (std::holds_alternative<PythonTimedOut>(*error))
      return "[auto-py-compile] TIMEOUT — py_compile did not finish.";
    return "[auto-py-compile] ERROR: could not run py_compile: " + std::get<std::string>(*error);
  }
  const auto& out = std::get<PythonRunOutput>(outcome);
  if (out.success) return "[auto-py-compile] ✓ Syntax OK. Proceed.";
  return "[auto-py-compile] ✗ SYNTAX ERROR — fix before proceeding:\n" +
         std::string(text::trim(out.stdout_text + out.stderr_text)) +
         "\nYou MUST fix the syntax error above.";
}

boost::asio::awaitable<ProbeVerdict> run_python_probe(const std::atomic<http::BlockingPool*>& pool,
                                                      std::string folder, std::string script,
                                                      const Env& env) {
  PythonRunOptions options;
  options.working_dir = folder;
  options.time_limit = kPythonProbeLimit;
  std::vector<std::string> args = {"-c", std::move(script)};
  PythonRunOutcome outcome =
      co_await server::run_python_async(pool, std::move(args), std::move(options), env);
  co_return probe_verdict_of(outcome);
}

boost::asio::awaitable<std::string> run_py_compile_check(const std::atomic<http::BlockingPool*>& pool,
                                                         std::string file, const Env& env) {
  PythonRunOptions options;
  options.time_limit = kPythonProbeLimit;
  // No __pycache__ is left beside the checked file.
  std::vector<std::string> args = {
      "-X", "pycache_prefix=" + (std::filesystem::temp_directory_path() / "sivo-pycache").string(), "-m",
      "py_compile", std::move(file)};
  PythonRunOutcome outcome =
      co_await server::run_python_async(pool, std::move(args), std::move(options), env);
  co_return compile_report_of(outcome);
}

}  // namespace sivo::operator_
