#include "operator/shell/shell_runner.h"

#include <charconv>

#include "core/process.h"
#include "core/text.h"
#include "operator/shell/code_task_guard.h"
#include "operator/shell/command_telemetry.h"
#include "screens/shell_screen.h"
#include "screens/tool_output_caps.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;

bool lies_under(const fs::path& path, std::string_view root) {
  const std::string p = path.lexically_normal().string();
  return p == root || p.starts_with(std::string(root) + "/");
}

std::string failed(std::string text) { return text + "\n(exit code -1)"; }

std::string stream_text(const std::string& raw, bool truncated, std::string_view note) {
  std::string out(text::trim(text::lossy_utf8(raw)));
  if (truncated) out += note;
  return out;
}

}  // namespace

std::string bash_refusal_text(std::string_view command, std::string_view reason) {
  std::string why(text::trim(reason));
  if (why.empty()) why = "sandbox execution is unavailable";
  return "Command refused: " + why + ". Nothing was run.\nCommand: " + std::string(text::trim(command));
}

std::optional<int> exit_code_from_result(std::string_view result_text) {
  // The tool's own report closes the text: a command that prints "exit code" itself comes first.
  const size_t at = result_text.rfind("exit code ");
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = result_text.substr(at + 10);
  const size_t close = rest.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view number = text::trim(rest.substr(0, close));
  int value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size() || number.empty()) return std::nullopt;
  return value;
}

std::string run_shell_command(const ShellRunRequest& r) {
  const std::string& command = r.command;
  const std::string_view lead = text::trim(command);
  const bool install =
      lead.find("npm install") != std::string_view::npos || lead.find("npm ci") != std::string_view::npos ||
      lead.find("npm i ") != std::string_view::npos || lead.find("pip install") != std::string_view::npos;
  if ((lead.starts_with("cd /tmp") || lead.starts_with("cd /app")) && install &&
      !lies_under(r.working_dir, "/tmp")) {
    // The refusal ends like every other failure, so callers reading the code back see -1.
    return failed(
        "BLOCKED — wrong directory. This task's project directory is " + r.working_dir.string() +
        " — run the install THERE (plain `npm install <pkg>`; the shell already starts in the project "
        "directory). Installing under /tmp puts packages where the project can never resolve them.");
  }
  if (command.find("npm install") != std::string::npos || command.find("npm ci") != std::string::npos) {
    std::error_code ec;
    const fs::path modules = r.working_dir / "node_modules";
    if (fs::is_symlink(fs::symlink_status(modules, ec))) fs::remove(modules, ec);
  }

  ProcessSpec spec;
  spec.program = r.sandbox.bwrap;
  spec.args = sandbox::sandbox_arguments(r.sandbox, r.working_dir, {"/usr/bin/bash", "-lc", command});
  spec.allow_listed_env = true;
  spec.env["HOME"] = r.sandbox.account_home.string();
  spec.env["TMPDIR"] = "/tmp";
  // Python and pytest runs leave no bytecode and no test cache in the project: the tree keeps only
  // what the command meant to change, so a worktree's diff is the change itself.
  spec.env["PYTHONDONTWRITEBYTECODE"] = "1";
  spec.env["PYTEST_ADDOPTS"] = "-p no:cacheprovider";
  // Whatever builds in one of the operator's code worktrees (cargo directly, or a script or make
  // target that runs it) leaves the app's desktop window out.
  if (r.working_dir.string().find(kOperatorWorktreeMarker) != std::string::npos ||
      command.find(kOperatorWorktreeMarker) != std::string::npos)
    spec.env[std::string(kSkipDesktopBuildVariable)] = "1";
  spec.stdout_cap = kShellStreamCap;
  spec.stderr_cap = kShellStreamCap;
  spec.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(r.timeout);
  spec.cancel = r.cancel;
  spec.kill_grace = std::chrono::milliseconds(200);
  const Result<ProcessOutcome> outcome = run_process(spec);
  if (!outcome) return failed("Shell command failed to start: " + outcome.error().message);
  if (outcome->timed_out) {
    std::string text = "Shell command timed out after " + std::to_string(r.timeout.count()) +
                       "s and the process group was terminated\n(exit code -1)";
    if (screens::is_app_launch_command(command)) {
      text +=
          "\nHint: this looks like a GUI app launch. Start GUI apps in the background (for example with "
          "setsid/nohup "
          "and a log file), print the PID, then use computer_capture/xwininfo/process checks to control the "
          "running "
          "app instead of waiting for the launch command to exit.";
    }
    return text;
  }
  if (outcome->cancelled)
    return failed("Shell command cancelled by user and the process group was terminated");

  const std::string out = stream_text(outcome->out, outcome->out_truncated,
                                      "\n[stdout truncated at operator shell output limit]");
  const std::string err = stream_text(outcome->err, outcome->err_truncated,
                                      "\n[stderr truncated at operator shell output limit]");
  std::string combined = out;
  if (!err.empty()) {
    if (!combined.empty()) combined += "\n--- stderr ---\n";
    combined += err;
  }
  // A signal that ended bash reads as the shell would report it.
  const int code = outcome->signal != 0 ? 128 + outcome->signal : outcome->exit_code;
  std::string hint;
  if (code == 0 && r.verified != nullptr) {
    for (const auto& verified : extract_verification_commands(command, r.working_dir))
      r.verified->record(verified);
  } else if (code != 0) {
    hint = prior_experience_hint(
        r.recipe_hints, r.verified ? r.verified->snapshot() : std::vector<std::string>{}, r.working_dir);
  }
  if (combined.empty()) return "(exit code " + std::to_string(code) + ")" + hint;
  return screens::truncate_tool_output(combined, true) + "\n(exit code " + std::to_string(code) + ")" + hint;
}

}  // namespace sivo::operator_
