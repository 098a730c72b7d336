#include "operator/execute/final_cargo_gate.h"

#include "core/process.h"
#include "core/text.h"
#include "gitops/gitops.h"
#include "operator/code_checks/tool_checks.h"
#include "operator/shell/code_task_guard.h"
#include "screens/tool_output_caps.h"

namespace sivo::operator_::execute {

namespace fs = std::filesystem;

CargoCheckRun run_final_cargo_check(const code_checks::CodeCheckServices& services,
                                    const std::vector<std::string>& rs_files,
                                    const std::optional<fs::path>& target_dir) {
  CargoCheckRun run;
  if (rs_files.empty()) {
    run.output = "no Rust source to check";
    return run;
  }
  std::optional<fs::path> manifest;
  for (const auto& file : rs_files)
    if ((manifest = code_checks::find_cargo_manifest(file))) break;
  run.manifest = manifest;
  const auto cargo = find_program("cargo", services.env);
  if (!cargo) {
    run.output = "cargo is not on PATH";
    return run;
  }
  if (!services.sandbox) {
    run.output = "no sandbox for the project's build scripts on this node";
    return run;
  }
  ProcessSpec spec;
  spec.program = *cargo;
  spec.args = {"check", "--message-format", "short"};
  if (manifest) {
    spec.args.push_back("--manifest-path");
    spec.args.push_back(fs::absolute(*manifest).string());
  }
  spec.allow_listed_env = true;
  spec.time_limit = services.limits.cargo;
  spec.kill_grace = std::chrono::milliseconds(200);
  spec.env[std::string(kSkipDesktopBuildVariable)] = "1";
  if (target_dir) spec.env["CARGO_TARGET_DIR"] = target_dir->string();
  const fs::path project =
      fs::absolute(manifest ? manifest->parent_path() : fs::path(rs_files.front()).parent_path());
  spec.working_dir = project;
  const auto sandboxed = services.sandbox(spec, project);
  if (!sandboxed) {
    run.output = "the sandbox cannot run here";
    return run;
  }
  const auto outcome = run_process(*sandboxed);
  if (!outcome) {
    run.output = outcome.error().message;
    return run;
  }
  if (outcome->timed_out) {
    run.output = "cargo check did not finish in time";
    return run;
  }
  run.ran = true;
  run.exit_code = outcome->exit_code;
  run.output = text::lossy_utf8(outcome->out) + text::lossy_utf8(outcome->err);
  run.environment_failure = run.exit_code != 0 && code_checks::is_cargo_environment_failure(run.output);
  return run;
}

std::string read_latest_step_patch(const fs::path& worktree_root, const std::string& base_head) {
  const auto head = gitops::run_git_command(worktree_root, {"rev-parse", "HEAD"});
  if (!head || !head->success) return {};
  if (text::trim(head->stdout_text) == text::trim(base_head)) return {};
  const auto shown =
      gitops::run_git_command(worktree_root, {"show", "--stat", "--patch", "--max-count=1", "--"});
  if (!shown || !shown->success)
    return "Could not read latest step patch: " +
           (shown ? std::string(text::trim(shown->stderr_text)) : shown.error().message);
  return screens::truncate_tool_output(text::trim(shown->stdout_text), false);
}

}  // namespace sivo::operator_::execute
