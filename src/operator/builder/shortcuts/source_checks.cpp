#include "operator/builder/shortcuts/source_checks.h"

#include <algorithm>

#include "core/process.h"
#include "core/text.h"
#include "core/time.h"
#include "operator/code_checks/auto_checks.h"
#include "operator/code_checks/tool_checks.h"
#include "operator/model/app_tool_services.h"
#include "operator/tools/tool_executor.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::operator_::shortcuts {

namespace fs = std::filesystem;

namespace {

CargoVerdict run_cargo_check_blocking(const code_checks::CodeCheckServices& checks, const fs::path& rs_file) {
  const std::optional<fs::path> manifest = code_checks::find_cargo_manifest(rs_file);
  if (!manifest) return {false, "no Cargo.toml holds " + rs_file.string()};
  const std::optional<fs::path> cargo = find_program("cargo", checks.env);
  if (!cargo) return {false, "cargo is not on PATH"};
  if (!checks.sandbox) return {false, "no sandbox for the crate's build scripts on this node"};
  ProcessSpec spec;
  spec.program = *cargo;
  spec.args = {"check", "--message-format", "short", "--manifest-path", fs::absolute(*manifest).string()};
  spec.time_limit = checks.limits.cargo;
  spec.stdout_cap = 64 * 1024;
  spec.stderr_cap = 64 * 1024;
  spec.keep_tail = true;
  const std::optional<ProcessSpec> boxed = checks.sandbox(spec, fs::absolute(manifest->parent_path()));
  if (!boxed) return {false, "the sandbox cannot run here"};
  const Result<ProcessOutcome> ran = run_process(*boxed);
  if (!ran) return {false, "cargo check could not start: " + ran.error().message};
  std::string output =
      std::string(text::trim(ran->err + (ran->err.empty() || ran->out.empty() ? "" : "\n") + ran->out));
  if (ran->timed_out) return {false, "cargo check did not finish in time"};
  return {ran->exit_code == 0 && ran->signal == 0, output};
}

}  // namespace

boost::asio::awaitable<CargoVerdict> cargo_check_in_sandbox(const ShortcutScope& scope, fs::path rs_file) {
  auto work = [&state = scope.state, env = &scope.services.environment(), run = scope.run,
               rs_file = std::move(rs_file)] {
    const ToolExecutorServices tools = operator_tool_services(state, *env, *state.auth.clock);
    const code_checks::CodeCheckServices checks = run_code_check_services(tools, *run);
    return run_cargo_check_blocking(checks, rs_file);
  };
  auto running = server::run_blocking_work(scope.state, std::move(work));
  co_return co_await std::move(running);
}

boost::asio::awaitable<std::vector<std::string>> source_check_failures(const ShortcutScope& scope,
                                                                       std::vector<std::string> paths) {
  auto work = [&state = scope.state, env = &scope.services.environment(), run = scope.run,
               paths = std::move(paths)] {
    const ToolExecutorServices tools = operator_tool_services(state, *env, *state.auth.clock);
    const code_checks::CodeCheckServices checks = run_code_check_services(tools, *run);
    std::vector<fs::path> files(paths.begin(), paths.end());
    std::vector<std::string> failures = code_checks::run_auto_checks_for_files(checks, files);
    std::vector<std::string> seen;
    for (const std::string& path : paths) {
      if (!text::ascii_lower(path).ends_with(".rs") || std::ranges::find(seen, path) != seen.end()) continue;
      seen.push_back(path);
      const CargoVerdict verdict = run_cargo_check_blocking(checks, path);
      if (!verdict.compiled) failures.push_back(path + ":\n" + verdict.report);
    }
    return failures;
  };
  auto running = server::run_blocking_work(scope.state, std::move(work));
  co_return co_await std::move(running);
}

}  // namespace sivo::operator_::shortcuts
