// The end and the upkeep of the run's isolated worktree. At the end of a code run: the person's
// checkout is compared with its state when the worktree was made, the worktree's status, changes
// and full patch are reported as evidence, and the worktree is removed (its delta saved as a
// patch file first) or kept for repair. At every run start: operator worktrees of the run folder's
// repository that no live run uses and nobody touched for six hours are collected, each one's
// delta saved as a patch file before it goes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/time.h"
#include "operator/pipeline_steps/worktree_isolation.h"

namespace sivo::operator_ {

// The run's state as the closing steps read and change it.
struct PipelineState {
  std::string summary;
  std::string final_status;
  std::vector<std::string> issues;
  std::vector<std::string> files_changed;
  bool backend_failed = false;
  bool checkpointed = false;
  uint32_t iterations = 0;
};

// `git status --porcelain --untracked-files=all` of the checkout, trimmed ("" when git says nothing).
std::string original_repo_status(const std::filesystem::path& repo_root);

// One git command's trimmed stdout, then a line break and its trimmed stderr when there is any,
// whatever its exit status ("" when it cannot run): what the closing evidence shows.
std::string git_output_text(const std::filesystem::path& repo, const std::vector<std::string>& args);
// The NUL-separated stdout of a successful git command as its non-empty parts (invalid UTF-8
// replaced); empty when the command fails or cannot run.
std::vector<std::string> git_nul_list(const std::filesystem::path& repo, const std::vector<std::string>& args);

// The folder patch files go to: `<data_dir>/worktree_patches`.
std::filesystem::path worktree_patch_store(const std::filesystem::path& data_dir);
// Saves the worktree's delta against `base` (tracked changes and new files, the run's notes folder
// left out) as `<store>/<folder name>-<unix seconds>.patch`; the file, or none when there is no
// delta or it could not be written. The seconds are `clock`'s (the node's).
std::optional<std::filesystem::path> save_worktree_patch(const std::filesystem::path& worktree,
                                                         const std::string& base,
                                                         const std::filesystem::path& store,
                                                         const Clock& clock);

// The full patch text of the evidence: "(no applyable patch)" when empty, cut at 200,000 bytes
// with a notice.
std::string evidence_patch_text(const std::string& raw);
// SIVO_OPERATOR_PRESERVE_WORKTREE, else SIVO_OPERATOR_PRESERVE_CODE_WORKTREE: "1", "true", "yes",
// "on" or "always" (trimmed, any case) keeps the worktree.
bool preserve_worktree_switch(const Env& env);

struct WorktreeEndInputs {
  pipeline_steps::CodeWorktreeIsolation isolation;
  std::string baseline_status;  // the checkout's status when the worktree was made
  std::string task;
  std::filesystem::path data_dir;
  const Env* env = nullptr;
  const Clock& clock;  // the node's: the saved patch's name
  pipeline_steps::EventSink emit;
  // The completion honesty check of every run: why the run cannot honestly say "done", or none.
  std::function<std::optional<std::string>(const PipelineState&)> honesty_check;
};
// Evidence, the honesty check and the worktree decision: whatever the run's ending, its worktree
// and branch are removed (its patch saved first), so the person's repository is left with no
// worktree or branch of the run; only the preserve switch keeps them.
void finish_code_worktree(const WorktreeEndInputs& in, PipelineState& state);

// The stale-worktree collection of the repository that holds `run_folder`. `temp_root` holds the
// worktrees folder; `data_dir` the patch store. A worktree is stale when it was last changed
// `max_age_secs` or more before the time of `clock` (the node's). Blocking.
void collect_stale_worktrees(const std::filesystem::path& run_folder, const std::filesystem::path& temp_root,
                             const std::filesystem::path& data_dir, const pipeline_steps::EventSink& emit,
                             const Clock& clock, int64_t max_age_secs = 21600);

}  // namespace sivo::operator_
