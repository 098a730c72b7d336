// Isolated git worktrees for code work: whether a task gets one, and making it. A code change in a
// git repository runs in a locked worktree of the repository's HEAD, in a folder of its own under
// the node's private temporary root, on a branch "sivo/operator/<name>", so the person's checkout
// stays as it was while the run works. Every git step goes through gitops. The live worktrees of
// the process are kept in one set, which the stale-worktree collection leaves alone.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/env.h"
#include "core/result.h"
#include "operator/pipeline_steps/step_callables.h"

namespace sivo::operator_::pipeline_steps {

// The folder of every operator worktree: `<temp root>/sivo-operator-code-worktrees` (not created).
inline constexpr std::string_view kWorktreesFolderName = "sivo-operator-code-worktrees";
std::filesystem::path operator_code_worktrees_dir(const std::filesystem::path& temp_root);

// The branch prefix of operator worktrees and the identity of the commits they make.
inline constexpr std::string_view kOperatorBranchPrefix = "sivo/operator/";
inline constexpr std::string_view kOperatorCommitterName = "Sivo Operator";
inline constexpr std::string_view kOperatorCommitterEmail = "operator@sivo.invalid";

// The run's own notes folder inside a project: never part of a diff, a patch or a clean.
inline constexpr std::string_view kRunNotesFolder = ".sivo";
// The pathspec magic that keeps it (and dependency and cache folders) out of a listing.
const std::vector<std::string>& evidence_exclusions();

enum class IsolationMode { off, required, strict, prefer };
// SIVO_OPERATOR_WORKTREE_ISOLATION trimmed and lower-cased: "off"/"false"/"0"/"disabled", "required",
// unset "strict", anything else "prefer".
IsolationMode isolation_mode(const Env& env);

// The canonical top folder of the repository that holds `folder`, or git's reason.
Result<std::filesystem::path> resolve_git_root(const std::filesystem::path& folder);

// The path-like words of a text: a word with a "/" or a file extension, its quotes, brackets and
// closing punctuation trimmed.
std::vector<std::string> path_mentions(std::string_view text);

// What the run knows about the task before the keyword test.
struct IsolationInputs {
  std::string task;
  std::filesystem::path project_dir;
  std::string run_id;
  bool makes_deliverable = false;  // the build uses a fresh artifact folder instead
  bool drives_computer = false;
  std::string home;  // what a leading "~/" names
};

// Whether the task reads as code work that changes something: (a code path or a code word) and
// (an autonomy word or a change word); words match whole words of the task with its paths blanked.
bool task_wants_worktree(std::string_view task);

struct CodeWorktreeIsolation {
  std::filesystem::path original_project_dir;
  std::filesystem::path repo_root;
  std::filesystem::path worktree_root;
  std::filesystem::path project_dir;
  std::string branch;
  std::string base_head;
};

// The live worktrees of this process (each under its path as made and its canonical form).
class ActiveWorktrees {
 public:
  static ActiveWorktrees& instance();
  void add(const std::filesystem::path& path);
  void remove(const std::filesystem::path& path);
  bool contains(const std::filesystem::path& path) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> paths_;
};

// An error (the run stops before editing), nothing (the run edits the folder itself), or the
// worktree.
struct IsolationSkipped {};
using IsolationOutcome = std::variant<std::string, IsolationSkipped, CodeWorktreeIsolation>;

// Blocking (file and git work): run it on the blocking pool. `temp_root` is the node's private
// temporary root. Notes and the op_workspace_isolation event go to `emit`.
IsolationOutcome prepare_code_worktree_isolation(const IsolationInputs& in,
                                                 const std::filesystem::path& temp_root, const Env& env,
                                                 const EventSink& emit);

}  // namespace sivo::operator_::pipeline_steps
