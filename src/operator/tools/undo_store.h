// The undo store: before a file tool changes files, their current contents are recorded as one
// undo step, so the person can undo the change and redo it again. Steps belong to one account
// (another account's undo never touches them); each account keeps at most 50. Paths are taken
// and restored only inside the roots the caller allows (never "/" or the home folder itself),
// and a file larger than 10 MiB is not captured. The node's operator state owns one store; it
// lives in memory only.
//
// A restore only ever replaces or removes a file the account had to do with: each entry keeps
// the identity (device, inode) of the file it captured, and the account keeps the identity of
// every file its runs, or its own undo and redo, last wrote. A file standing at the path that is
// neither (another program's, another account's, one put there after the snapshot) is left as
// it is, and where a snapshot found no file, undo removes only a file of the account's own.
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

// Which file a path held: the same device and inode number is the same file, whatever was
// written into it since; where the file system keeps birth times, the same birth time too (a new
// file may be given the inode number of one removed before it).
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t born_ns = 0;  // 0: not kept
};

inline bool same_file(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.inode == b.inode &&
         (a.born_ns == 0 || b.born_ns == 0 || a.born_ns == b.born_ns);
}

struct UndoEntry {
  std::string path;                    // as the caller gave it
  std::optional<std::string> content;  // none: the file did not exist
  int64_t captured_at = 0;             // Unix seconds
  std::filesystem::path resolved;      // the canonical path at capture
  std::optional<FileIdentity> file;    // the file captured; none when there was none
};

struct UndoStep {
  int64_t account = 0;  // whose step it is
  std::vector<UndoEntry> entries;
};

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
  // Tells the store that a run of the account has just written these paths (after a snapshot
  // of them): the files now there are the account's own, which its undo may replace, or remove
  // where the snapshot found none. A path that holds no file any more is forgotten; a path no
  // step of the account holds is not kept.
  void note_written(int64_t account, const std::vector<std::string>& paths,
                    const std::vector<std::filesystem::path>& roots);
  // Restores the account's newest step (its counterpart goes on the redo stack); nothing when
  // there is no step. The restored paths otherwise.
  std::optional<std::vector<std::string>> undo(int64_t account,
                                               const std::vector<std::filesystem::path>& roots, int64_t now);
  std::optional<std::vector<std::string>> redo(int64_t account,
                                               const std::vector<std::filesystem::path>& roots, int64_t now);
  UndoStatus status(int64_t account) const;

 private:
  struct Stacks {
    std::vector<UndoStep> undo;
    std::vector<UndoStep> redo;
    // The file the account's runs, undo or redo last wrote at each canonical path.
    std::map<std::filesystem::path, FileIdentity> written;
  };
  static std::optional<std::vector<std::string>> move_step(Stacks& stacks, bool redo,
                                                           const std::vector<std::filesystem::path>& roots,
                                                           int64_t now);
  static bool restore_undo_entry(Stacks& stacks, const UndoEntry& entry, const std::filesystem::path& where,
                                 const std::optional<FileIdentity>& standing);
  mutable std::mutex mutex_;
  std::map<int64_t, Stacks> accounts_;
};

// The folder a run works in: its worktree when it has one, else its project folder.
const std::filesystem::path& run_working_root(const RunContext& run);

// The working roots of each account's live runs, which the person's undo and redo may restore
// into besides the account's own folders. A run counts from its first tool call until its
// context is released; the registry holds no run alive.
class LiveRunRoots {
 public:
  void enter(const std::shared_ptr<const RunContext>& run);
  std::vector<std::filesystem::path> roots(int64_t account) const;

 private:
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::weak_ptr<const RunContext>> runs_;  // by run id
};

// The usable roots among `candidates`: canonical folders that exist, never "/", `home`, /tmp,
// the temporary folder or the source checkout itself.
std::vector<std::filesystem::path> usable_undo_roots(const std::vector<std::filesystem::path>& candidates,
                                                     const std::filesystem::path& home);

// Where an account's snapshots, undo and redo may reach: the node's own folders (`owner_roots`,
// which belong to the owner account alone), `more` (the folder of the run asking, if any) and
// the working roots of the account's live runs (`runs` may be none), as usable roots.
std::vector<std::filesystem::path> account_undo_roots(int64_t account,
                                                      const std::vector<std::filesystem::path>& owner_roots,
                                                      const LiveRunRoots* runs,
                                                      const std::filesystem::path& home,
                                                      const std::vector<std::filesystem::path>& more = {});

}  // namespace sivo::operator_
