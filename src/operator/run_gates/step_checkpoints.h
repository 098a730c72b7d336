// Git checkpoints that keep a run's files recoverable: the pre-write snapshot before the first
// state-changing call, a step commit after every successful mutating call in the run's own
// isolated worktree, labelled checkpoints the model saves and restores, and the latest step diff
// for repair reports. Only an isolated worktree is ever staged, committed, reset or cleaned; any
// other checkout is only read. A restore first keeps everything the reset and clean would discard
// in a patch file: the commits since the target, the staged and unstaged changes, and the
// untracked files (diffed against empty through a temporary index); the clean leaves the run's
// own ".sivo/" folder alone. No checkpoint failure stops a run: every outcome is a line of text
// for the model. Every function here runs git in process and blocks: call it from blocking work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_::run_gates {

// One run's checkpoint state over one repository folder.
struct GitCheckpointState {
  std::string run_key;
  std::filesystem::path repo;
  std::vector<std::string> step_commits;
  std::optional<std::string> base_commit;
  std::map<std::string, std::string> labels;
  bool checkpoint_recorded = false;
  bool pre_write_taken = false;
  bool isolated = false;
  // Where preserved patches go (a folder per run key inside it); the node passes its private
  // temporary root, so another local user cannot read the run's code.
  std::filesystem::path patch_root;
};

// The 49 tools that change state outside the conversation.
bool is_mutating_tool(std::string_view tool);

struct CheckpointGit {
  bool ok = false;
  std::string text;  // trimmed stdout, then a line break and trimmed stderr when there is any
};
CheckpointGit run_checkpoint_git(const GitCheckpointState& state, const std::vector<std::string>& args);

// The base commit (fixed by the first successful read), else the git failure.
CheckpointGit base_commit(GitCheckpointState& state);

std::string save_labelled_checkpoint(GitCheckpointState& state, std::string_view label);
std::optional<std::string> record_step_checkpoint(GitCheckpointState& state, std::string_view label);
std::string latest_step_patch(const GitCheckpointState& state);
std::string append_latest_step_diff(const GitCheckpointState& state, std::string_view text);

// The save_checkpoint and restore_checkpoint tools ("label" argument; defaults "manual" and
// "pre-write"): the text that goes with the iteration's results ("[save_checkpoint] …").
std::string run_save_checkpoint_tool(GitCheckpointState& state, const std::string& label);
std::string run_restore_checkpoint_tool(GitCheckpointState& state, const std::string& label,
                                        uint32_t iteration);
// The restore itself: the result text.
std::string restore_checkpoint(GitCheckpointState& state, std::string_view label, std::string_view reason);

// Before a call runs: the pre-write snapshot, once per run, for a mutating tool (or a shell-like
// tool in an isolated run): "[checkpoint] …", else nothing.
std::optional<std::string> pre_write_snapshot(GitCheckpointState& state, std::string_view tool);
// After a call whose result did not signal failure, in an isolated run: the step commit's text
// to append to the result (nothing when nothing changed or the tool does not count).
std::optional<std::string> step_checkpoint_after_call(GitCheckpointState& state, std::string_view tool,
                                                      uint32_t iteration);

}  // namespace sivo::operator_::run_gates
