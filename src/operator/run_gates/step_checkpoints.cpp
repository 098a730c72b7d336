#include "operator/run_gates/step_checkpoints.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "core/text.h"
#include "gitops/gitops.h"
#include "gitops/untracked_patch.h"
#include "screens/tool_output_caps.h"

namespace sivo::operator_::run_gates {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 49> kMutatingTools = {"write_file",
                                                             "edit_file",
                                                             "str_replace",
                                                             "delete_file",
                                                             "apply_patch",
                                                             "multi_edit",
                                                             "replace_lines",
                                                             "insert_after_line",
                                                             "delete_lines",
                                                             "browser_open",
                                                             "computer_move",
                                                             "computer_click",
                                                             "computer_double_click",
                                                             "computer_drag",
                                                             "computer_scroll",
                                                             "computer_wait",
                                                             "computer_type",
                                                             "computer_key",
                                                             "computer_clipboard_set",
                                                             "open_editor",
                                                             "create_workspace",
                                                             "bootstrap_project",
                                                             "open_studio_app",
                                                             "drive_studio_app",
                                                             "create_3d_asset",
                                                             "fetch_and_import_model",
                                                             "blender_setup",
                                                             "blender_run",
                                                             "open_rarerorid",
                                                             "create_worktree",
                                                             "open_worktree",
                                                             "worktree_create",
                                                             "worktree_delete",
                                                             "send_email",
                                                             "configure_email",
                                                             "calendar_create_event",
                                                             "calendar_delete_event",
                                                             "cloudflare_tunnel_start",
                                                             "cloudflare_tunnel_stop",
                                                             "telegram_send",
                                                             "whatsapp_send",
                                                             "configure_whatsapp",
                                                             "create_agent",
                                                             "assign_agent_task",
                                                             "delegate_sub_operator",
                                                             "model_download",
                                                             "model_switch",
                                                             "provider_add",
                                                             "provider_remove"};

// The committer of every checkpoint commit: the operator's own identity.
constexpr std::string_view kCommitterEmail = "operator@sivo.local";

// The run's own folder (its plan, offloaded output) stays out of every checkpoint: it is never
// committed, so a reset to an older checkpoint cannot take the plan back, and the clean after it
// leaves the folder alone too.
const std::vector<std::string> kOwnFolderExcluded = {"--", ".", ":(exclude).sivo", ":(exclude)**/.sivo"};

std::vector<std::string> without_own_folder(std::vector<std::string> args) {
  args.insert(args.end(), kOwnFolderExcluded.begin(), kOwnFolderExcluded.end());
  return args;
}

bool is_shell_like(std::string_view tool) {
  return tool == "bash" || tool == "compute" || tool == "python" || tool == "monitor";
}

CheckpointGit commit(const GitCheckpointState& state, const std::string& message) {
  return run_checkpoint_git(state, {"-c", "user.email=" + std::string(kCommitterEmail), "-c",
                                    "user.name=Sivo Operator", "commit", "-m", message});
}

// Each character that is '-', an ASCII letter or digit stays; every other becomes '_'.
std::string safe_label(std::string_view label) {
  std::string out(label);
  for (char& c : out)
    if (!(c == '-' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) c = '_';
  return out;
}

// Writes the buffer as a private file (0600, folders 0700, no link followed); the path or the
// failure text.
std::string write_preserved_patch(const GitCheckpointState& state, std::string_view label,
                                  const std::string& buffer) {
  const fs::path folder = state.patch_root / "sivo-operator-preserved-patches" / safe_label(state.run_key);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return "patch preservation failed before restore: " + ec.message();
  for (const fs::path& dir : {folder.parent_path(), folder})
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  const fs::path file = folder / (safe_label(label) + "-restore.patch");
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return "patch preservation failed before restore: " + std::string(std::strerror(errno));
  size_t written = 0;
  while (written < buffer.size()) {
    const ssize_t n = ::write(fd, buffer.data() + written, buffer.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string error = std::strerror(errno);
      ::close(fd);
      return "patch preservation failed before restore: " + error;
    }
    written += static_cast<size_t>(n);
  }
  ::close(fd);
  return file.string();
}

// Everything a reset to `target` and a clean would discard: the commits since the target, the
// staged and unstaged changes, and the untracked files. None when there is nothing.
std::optional<std::string> preserve_patch(const GitCheckpointState& state, std::string_view label,
                                          const std::string& target) {
  std::string buffer;
  if (auto since = run_checkpoint_git(state, {"diff", "--binary", target + "..HEAD"}); since.ok)
    buffer += since.text;
  if (auto staged = run_checkpoint_git(state, {"diff", "--binary", "--cached", "HEAD"});
      staged.ok && !text::trim(staged.text).empty())
    buffer += "\n\n# staged diff\n" + staged.text;
  if (auto worktree = run_checkpoint_git(state, {"diff", "--binary", "HEAD"});
      worktree.ok && !text::trim(worktree.text).empty())
    buffer += "\n\n# worktree diff\n" + worktree.text;
  if (auto untracked = gitops::untracked_files_patch(state.repo, {".sivo/"});
      untracked && !text::trim(*untracked).empty())
    buffer += "\n\n# untracked files\n" + *untracked;
  if (text::trim(buffer).empty()) return std::nullopt;
  return write_preserved_patch(state, label, buffer);
}

}  // namespace

bool is_mutating_tool(std::string_view tool) {
  return std::ranges::find(kMutatingTools, tool) != kMutatingTools.end();
}

CheckpointGit run_checkpoint_git(const GitCheckpointState& state, const std::vector<std::string>& args) {
  const gitops::GitResult result = gitops::run_git_command(state.repo, args);
  if (!result) return {false, "failed to run git: " + result.error().message};
  std::string text(text::trim(result->stdout_text));
  const std::string_view err = text::trim(result->stderr_text);
  if (!err.empty()) text += "\n" + std::string(err);
  return {result->success, std::move(text)};
}

CheckpointGit base_commit(GitCheckpointState& state) {
  if (state.base_commit) return {true, *state.base_commit};
  CheckpointGit head = run_checkpoint_git(state, {"rev-parse", "HEAD"});
  if (!head.ok) return head;
  state.base_commit = std::string(text::trim(head.text));
  return {true, *state.base_commit};
}

std::string save_labelled_checkpoint(GitCheckpointState& state, std::string_view label) {
  const std::string name = fmt::format("sivo-checkpoint-{}-{}", state.run_key, label);
  const CheckpointGit base = base_commit(state);
  if (!base.ok) return "Not in a git repository — checkpoint skipped: " + base.text;
  state.labels[std::string(label)] = base.text;
  const CheckpointGit status =
      run_checkpoint_git(state, without_own_folder({"status", "--porcelain", "--untracked-files=all"}));
  if (!status.ok) return "Checkpoint status failed: " + status.text;
  if (text::trim(status.text).empty()) {
    // Nothing to commit: the checkpoint is the current commit, which step commits may have moved
    // past the base (a label at the base would make a restore drop every committed step).
    const CheckpointGit head = run_checkpoint_git(state, {"rev-parse", "HEAD"});
    const std::string at = head.ok ? std::string(text::trim(head.text)) : base.text;
    state.labels[std::string(label)] = at;
    state.checkpoint_recorded = true;
    return fmt::format("Git checkpoint recorded at {}: {}", at, name);
  }
  if (!state.isolated)
    return "Checkpoint refused: active checkout is not isolated in a SIVO git worktree, so SIVO will not "
           "stage, "
           "commit, stash, or reset user changes.";
  if (auto add = run_checkpoint_git(state, without_own_folder({"add", "-A"})); !add.ok)
    return "Checkpoint add failed: " + add.text;
  if (auto made = commit(state, name + " checkpoint"); !made.ok)
    return "Checkpoint commit failed: " + made.text;
  const CheckpointGit head = run_checkpoint_git(state, {"rev-parse", "HEAD"});
  if (!head.ok) return "Checkpoint committed but HEAD read failed: " + head.text;
  state.labels[std::string(label)] = std::string(text::trim(head.text));
  state.checkpoint_recorded = true;
  return "Checkpoint saved: " + name;
}

std::optional<std::string> record_step_checkpoint(GitCheckpointState& state, std::string_view label) {
  if (!state.isolated) return std::nullopt;
  if (auto base = base_commit(state); !base.ok) return "Git step checkpoint skipped: " + base.text;
  const CheckpointGit status =
      run_checkpoint_git(state, without_own_folder({"status", "--porcelain", "--untracked-files=all"}));
  if (!status.ok) return "Git step checkpoint status failed: " + status.text;
  if (text::trim(status.text).empty()) return std::nullopt;
  if (auto add = run_checkpoint_git(state, without_own_folder({"add", "-A"})); !add.ok)
    return "Git step checkpoint add failed: " + add.text;
  if (auto made = commit(state, "sivo operator step: " + std::string(label)); !made.ok)
    return "Git step checkpoint commit failed: " + made.text;
  const CheckpointGit head = run_checkpoint_git(state, {"rev-parse", "HEAD"});
  if (!head.ok) return "Git step checkpoint committed but HEAD read failed: " + head.text;
  const std::string id(text::trim(head.text));
  state.step_commits.push_back(id);
  return "Git step checkpoint committed: " + id;
}

std::string latest_step_patch(const GitCheckpointState& state) {
  if (state.step_commits.empty()) return {};
  const CheckpointGit shown = run_checkpoint_git(state, {"show", "--stat", "--patch", "--max-count=1", "--"});
  return shown.ok ? shown.text : "Could not read latest step patch: " + shown.text;
}

std::string append_latest_step_diff(const GitCheckpointState& state, std::string_view text) {
  if (state.step_commits.empty()) return std::string(text);
  return fmt::format("{}\n\nLatest committed step diff for repair:\n{}", text,
                     screens::truncate_tool_output(latest_step_patch(state), false));
}

std::string restore_checkpoint(GitCheckpointState& state, std::string_view label, std::string_view reason) {
  const std::string cwd = state.repo.string();
  if (!state.isolated) {
    log::out(fmt::format("[OperatorCheckpoint] restore_checkpoint refused label={} reason={} cwd={}", label,
                         reason, cwd));
    return "Restore refused: active checkout is not isolated in a SIVO git worktree, so SIVO will not reset "
           "user "
           "changes.";
  }
  std::optional<std::string> target;
  if (auto it = state.labels.find(std::string(label)); it != state.labels.end()) target = it->second;
  if (!target) target = state.base_commit;
  if (!target) {
    log::out(fmt::format(
        "[OperatorCheckpoint] restore_checkpoint skipped label={} reason={} missing_target cwd={}", label,
        reason, cwd));
    return "No checkpoint found for label: " + std::string(label);
  }
  const std::optional<std::string> preserved = preserve_patch(state, label, *target);
  log::out(
      fmt::format("[OperatorCheckpoint] restore_checkpoint reset label={} reason={} target={} cwd={} "
                  "preserved_patch={}",
                  label, reason, *target, cwd, preserved.value_or("none")));
  const CheckpointGit reset = run_checkpoint_git(state, {"reset", "--hard", *target});
  // The clean runs whatever the reset said; the run's own folder (its plan, offloaded output) stays.
  const CheckpointGit clean = run_checkpoint_git(state, {"clean", "-ffdx", "-e", ".sivo/"});
  const std::string note = preserved ? "\nPreserved pre-restore diff: " + *preserved : std::string();
  if (!reset.ok) return fmt::format("Restore failed for checkpoint {}: {}{}", label, reset.text, note);
  if (!clean.ok)
    return fmt::format("Restored checkpoint {} to {}, but clean failed: {}{}", label, *target, clean.text,
                       note);
  return fmt::format("Restored checkpoint {} to {}: {}\n{}{}", label, *target, reset.text, clean.text, note);
}

std::string run_save_checkpoint_tool(GitCheckpointState& state, const std::string& label) {
  const std::string chosen = text::trim(label).empty() ? std::string("manual") : label;
  return "[save_checkpoint] " + save_labelled_checkpoint(state, chosen);
}

std::string run_restore_checkpoint_tool(GitCheckpointState& state, const std::string& label,
                                        uint32_t iteration) {
  const std::string chosen = text::trim(label).empty() ? std::string("pre-write") : label;
  log::out(fmt::format("[OperatorCheckpoint] restore_checkpoint tool requested iter={} label={}", iteration,
                       chosen));
  return "[restore_checkpoint] " +
         restore_checkpoint(state, chosen, "model_requested_restore_checkpoint_tool");
}

std::optional<std::string> pre_write_snapshot(GitCheckpointState& state, std::string_view tool) {
  const bool trigger = is_mutating_tool(tool) || (state.isolated && is_shell_like(tool));
  if (!trigger || state.pre_write_taken) return std::nullopt;
  state.pre_write_taken = true;
  return "[checkpoint] " + save_labelled_checkpoint(state, "pre-write");
}

std::optional<std::string> step_checkpoint_after_call(GitCheckpointState& state, std::string_view tool,
                                                      uint32_t iteration) {
  if (!state.isolated || !(is_mutating_tool(tool) || is_shell_like(tool))) return std::nullopt;
  return record_step_checkpoint(state, fmt::format("iteration-{}-{}", iteration, tool));
}

}  // namespace sivo::operator_::run_gates
