#include "operator/run/python_probe.h"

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

}  // namespace sivo::operator_
