// The undo store: before a file tool changes files, their current contents are recorded as one
// undo step, so the person can undo the change and redo it again. Steps belong to one account
// (another account's undo never touches them); each account keeps at most 50. Paths are taken
// and restored only inside the roots the caller allows (never "/" or the home folder itself),
// and a file larger than 10 MiB is not captured. The node's operator state owns one store; it
// lives in memory only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "operator/run/run_context.h"

namespace sivo::operator_ {

struct UndoEntry {
  std::string path;                    // as the caller gave it
  std::optional<std::string> content;  // none: the file did not exist
  int64_t captured_at = 0;             // Unix seconds
};

using UndoStep = std::vector<UndoEntry>;

struct UndoStatus {
  bool can_undo = false;
  bool can_redo = false;
  size_t depth = 0;
};

class UndoStore {
 public:
  static constexpr size_t kMaxDepth = 50;
  static constexpr uint64_t kMaxFileBytes = 10485760;

  // Records the paths' contents as one step of the account; returns how many were captured.
  size_t snapshot_paths(int64_t account, const std::vector<std::string>& paths,
                        const std::vector<std::filesystem::path>& roots, int64_t now);
  // Restores the account's newest step (its counterpart goes on the redo stack); nothing when
  // there is no step. The restored paths otherwise.
  std::optional<std::vector<std::string>> undo(int64_t account, const std::vector<std::filesystem::path>& roots,
                                               int64_t now);
  std::optional<std::vector<std::string>> redo(int64_t account, const std::vector<std::filesystem::path>& roots,
                                               int64_t now);
  UndoStatus status(int64_t account) const;

 private:
  struct Stacks {
    std::vector<UndoStep> undo;
    std::vector<UndoStep> redo;
  };
  static std::optional<std::vector<std::string>> move_step(std::vector<UndoStep>& from, std::vector<UndoStep>& to,
                                                           const std::vector<std::filesystem::path>& roots,
                                                           int64_t now);
  mutable std::mutex mutex_;
  std::map<int64_t, Stacks> accounts_;
};

// The folder a run works in: its worktree when it has one, else its project folder.
const std::filesystem::path& run_working_root(const RunContext& run);

// The working roots of each account's live runs, which the person's undo and redo may restore
// into besides the node's workspace roots. A run counts from its first tool call until its
// context is released; the registry holds no run alive.
class LiveRunRoots {
 public:
  void enter(const std::shared_ptr<const RunContext>& run);
  std::vector<std::filesystem::path> roots(int64_t account) const;

 private:
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::weak_ptr<const RunContext>> runs_;  // by run id
};

// The usable roots among `candidates`: canonical folders that exist, never "/" nor `home`.
std::vector<std::filesystem::path> usable_undo_roots(const std::vector<std::filesystem::path>& candidates,
                                                     const std::filesystem::path& home);

}  // namespace sivo::operator_
