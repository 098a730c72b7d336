#include "operator/tools/undo_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/confined_path.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "core/workspace_roots.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;

// The canonical path (through its parent when the file is missing), when it lies in a root.
std::optional<fs::path> normalize_undo_path(const std::string& text, const std::vector<fs::path>& roots) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(text), ec);
  if (ec) return std::nullopt;
  fs::path canonical = fs::canonical(p, ec);
  if (ec) {
    const fs::path parent = fs::canonical(p.parent_path(), ec);
    if (ec) return std::nullopt;
    canonical = parent / p.filename();
  }
  for (const auto& root : roots) {
    if (path_is_inside(root, canonical)) return canonical;
  }
  return std::nullopt;
}

// What a path holds now: a text file (its text and identity), nothing, or something the store
// leaves alone (a link, a folder, a file too large, unreadable or not UTF-8).
struct Capture {
  enum Kind { text, absent, skip } kind = skip;
  std::string content;
  std::optional<FileIdentity> file;
};

// The file's identity and kind through statx: `at` and `name` as statx takes them, a link at
// the name never followed. Its birth time joins the inode number where the file system keeps one,
// so a new file that reuses a freed inode number is still another file.
bool stat_file(int at, const char* name, int flags, struct statx& out) {
  return ::statx(at, name, flags | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &out) == 0;
}

FileIdentity identity_of(const struct statx& st) {
  FileIdentity id{(static_cast<uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor, st.stx_ino, 0};
  if (st.stx_mask & STATX_BTIME)
    id.born_ns = static_cast<int64_t>(st.stx_btime.tv_sec) * 1000000000 + st.stx_btime.tv_nsec;
  return id;
}

bool regular(const struct statx& st) { return (st.stx_mask & STATX_TYPE) && S_ISREG(st.stx_mode); }

// Read without following a link at the path, and without waiting on a pipe planted there.
Capture capture(const fs::path& p) {
  Capture out;
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT) out.kind = Capture::absent;
    return out;
  }
  struct statx st {};
  if (!stat_file(fd.get(), "", AT_EMPTY_PATH, st) || !regular(st) || st.stx_size > UndoStore::kMaxFileBytes)
    return out;
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return out;
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
    if (content.size() > UndoStore::kMaxFileBytes) return out;
  }
  if (!text::is_valid_utf8(content)) return out;
  out.kind = Capture::text;
  out.content = std::move(content);
  out.file = identity_of(st);
  return out;
}

// The identity of the file now at `p` (links not followed); none when there is no file.
std::optional<FileIdentity> standing_file(const fs::path& p) {
  struct statx st {};
  if (!stat_file(AT_FDCWD, p.c_str(), 0, st) || !regular(st)) return std::nullopt;
  return identity_of(st);
}

// Removes `p` when it is still the file `expected`; true when it is gone.
bool remove_same_file(const fs::path& p, const FileIdentity& expected) {
  UniqueFd folder(::open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) return false;
  const std::string name = p.filename().string();
  struct statx st {};
  if (!stat_file(folder.get(), name.c_str(), 0, st)) return errno == ENOENT;
  if (!regular(st) || !same_file(identity_of(st), expected)) return false;
  return ::unlinkat(folder.get(), name.c_str(), 0) == 0 || errno == ENOENT;
}

// The file `gone` no longer stands at `p`: no entry may take another file there for it.
void forget_file(std::vector<UndoStep>& steps, const fs::path& p, const FileIdentity& gone) {
  for (auto& step : steps) {
    for (auto& entry : step.entries)
      if (entry.resolved == p && entry.file && same_file(*entry.file, gone)) entry.file.reset();
  }
}

bool referenced(const std::vector<UndoStep>& steps, const fs::path& p) {
  for (const auto& step : steps) {
    for (const auto& entry : step.entries)
      if (entry.resolved == p) return true;
  }
  return false;
}

// Drops the written files no step of the account refers to any more.
void forget_unreferenced(std::map<fs::path, FileIdentity>& written, const std::vector<UndoStep>& undo,
                         const std::vector<UndoStep>& redo) {
  std::erase_if(written, [&](const auto& item) {
    return !referenced(undo, item.first) && !referenced(redo, item.first);
  });
}

}  // namespace

const fs::path& run_working_root(const RunContext& run) {
  return run.worktree ? run.worktree->folder : run.project_folder;
}

void LiveRunRoots::enter(const std::shared_ptr<const RunContext>& run) {
  if (!run) return;
  std::lock_guard lock(mutex_);
  // Released runs go here too, so a node whose person never undoes keeps no trail of old runs.
  std::erase_if(runs_, [](const auto& entry) { return entry.second.expired(); });
  runs_[run->run_id] = run;
}

std::vector<fs::path> LiveRunRoots::roots(int64_t account) const {
  std::vector<fs::path> roots;
  std::lock_guard lock(mutex_);
  for (auto it = runs_.begin(); it != runs_.end();) {
    const auto run = it->second.lock();
    if (!run) {
      it = runs_.erase(it);
      continue;
    }
    if (run->account_id == account && !run_working_root(*run).empty())
      roots.push_back(run_working_root(*run));
    ++it;
  }
  return roots;
}

std::vector<fs::path> usable_undo_roots(const std::vector<fs::path>& candidates, const fs::path& home) {
  std::vector<fs::path> roots;
  std::error_code ec;
  // Never a whole shared temporary folder or the whole checkout, whoever names it (a run that
  // works in one of their folders names that folder).
  std::vector<fs::path> refused{"/", "/tmp", fs::temp_directory_path(ec), workspace_repo_root()};
  if (!home.empty()) refused.push_back(home);
  for (auto& folder : refused) {
    fs::path resolved = fs::weakly_canonical(folder, ec);
    if (!ec) folder = std::move(resolved);
  }
  for (const auto& candidate : candidates) {
    if (candidate.empty()) continue;
    const fs::path root = fs::canonical(candidate, ec);
    if (ec || !fs::is_directory(root, ec) || root == root.root_path()) continue;
    if (std::find(refused.begin(), refused.end(), root) != refused.end()) continue;
    roots.push_back(root);
  }
  return roots;
}

std::vector<fs::path> account_undo_roots(int64_t account, const std::vector<fs::path>& owner_roots,
                                         const LiveRunRoots* runs, const fs::path& home,
                                         const std::vector<fs::path>& more) {
  std::vector<fs::path> candidates = more;
  if (account == kOwnerAccountId) candidates.insert(candidates.end(), owner_roots.begin(), owner_roots.end());
  if (runs) {
    for (auto& root : runs->roots(account)) candidates.push_back(std::move(root));
  }
  return usable_undo_roots(candidates, home);
}

size_t UndoStore::snapshot_paths(int64_t account, const std::vector<std::string>& paths,
                                 const std::vector<fs::path>& roots, int64_t now) {
  UndoStep step{account, {}};
  for (const auto& text : paths) {
    const auto p = normalize_undo_path(text, roots);
    if (!p) continue;
    Capture seen = capture(*p);
    switch (seen.kind) {
      case Capture::text:
        step.entries.push_back({text, std::move(seen.content), now, *p, seen.file});
        break;
      case Capture::absent:
        step.entries.push_back({text, std::nullopt, now, *p, std::nullopt});
        break;
      case Capture::skip:
        break;
    }
  }
  if (step.entries.empty()) return 0;
  const size_t captured = step.entries.size();
  std::lock_guard lock(mutex_);
  Stacks& stacks = accounts_[account];
  stacks.undo.push_back(std::move(step));
  stacks.redo.clear();
  if (stacks.undo.size() > kMaxDepth) stacks.undo.erase(stacks.undo.begin());
  forget_unreferenced(stacks.written, stacks.undo, stacks.redo);
  return captured;
}

void UndoStore::note_written(int64_t account, const std::vector<std::string>& paths,
                             const std::vector<fs::path>& roots) {
  std::lock_guard lock(mutex_);
  const auto it = accounts_.find(account);
  if (it == accounts_.end()) return;
  Stacks& stacks = it->second;
  for (const auto& text : paths) {
    const auto p = normalize_undo_path(text, roots);
    if (!p || !referenced(stacks.undo, *p)) continue;
    const auto file = standing_file(*p);
    // Whatever the entries captured there is gone unless the run wrote into that very file.
    for (auto* steps : {&stacks.undo, &stacks.redo}) {
      for (auto& step : *steps) {
        for (auto& entry : step.entries)
          if (entry.resolved == *p && entry.file && !(file && same_file(*entry.file, *file)))
            entry.file.reset();
      }
    }
    if (file) {
      stacks.written[*p] = *file;
    } else {
      stacks.written.erase(*p);
    }
  }
}

// Puts one entry back at `where`, whose file is `standing` now. A file is replaced or removed
// only when it is the one the entry captured or one the account wrote; a missing file is
// written anew. What the store writes is the account's own from then on.
bool UndoStore::restore_undo_entry(Stacks& stacks, const UndoEntry& entry, const fs::path& where,
                                   const std::optional<FileIdentity>& standing) {
  if (standing) {
    const auto own = stacks.written.find(where);
    const bool known = (own != stacks.written.end() && same_file(own->second, *standing)) ||
                       (entry.file && same_file(*entry.file, *standing));
    if (!known) return false;
  }
  if (!entry.content) {
    if (!standing) return true;
    if (!remove_same_file(where, *standing)) return false;
    stacks.written.erase(where);
  } else {
    // Atomic and never through a link at the target.
    if (!write_confined_file(where.parent_path(), where.filename().string(), *entry.content)) return false;
    if (auto file = standing_file(where)) stacks.written[where] = *file;
  }
  if (standing) {
    forget_file(stacks.undo, where, *standing);
    forget_file(stacks.redo, where, *standing);
  }
  return true;
}

std::optional<std::vector<std::string>> UndoStore::move_step(Stacks& stacks, bool redo,
                                                             const std::vector<fs::path>& roots,
                                                             int64_t now) {
  std::vector<UndoStep>& from = redo ? stacks.redo : stacks.undo;
  std::vector<UndoStep>& to = redo ? stacks.undo : stacks.redo;
  if (from.empty()) return std::nullopt;
  UndoStep step = std::move(from.back());
  from.pop_back();
  UndoStep counterpart{step.account, {}};
  std::vector<std::string> restored;
  for (const auto& entry : step.entries) {
    const auto p = normalize_undo_path(entry.path, roots);
    if (!p) continue;
    Capture current = capture(*p);
    if (current.kind == Capture::skip) continue;
    // A file left as it was has nothing to go back to. Otherwise the counterpart holds what stood
    // there; the file there now is one the account's undo wrote (or none), known as such.
    if (!restore_undo_entry(stacks, entry, *p, current.file)) continue;
    restored.push_back(entry.path);
    counterpart.entries.push_back({entry.path,
                                   current.kind == Capture::text
                                       ? std::optional<std::string>(std::move(current.content))
                                       : std::nullopt,
                                   now, *p, std::nullopt});
  }
  to.push_back(std::move(counterpart));
  return restored;
}

std::optional<std::vector<std::string>> UndoStore::undo(int64_t account, const std::vector<fs::path>& roots,
                                                        int64_t now) {
  std::lock_guard lock(mutex_);
  return move_step(accounts_[account], false, roots, now);
}

std::optional<std::vector<std::string>> UndoStore::redo(int64_t account, const std::vector<fs::path>& roots,
                                                        int64_t now) {
  std::lock_guard lock(mutex_);
  return move_step(accounts_[account], true, roots, now);
}

UndoStatus UndoStore::status(int64_t account) const {
  std::lock_guard lock(mutex_);
  const auto it = accounts_.find(account);
  if (it == accounts_.end()) return {};
  return {!it->second.undo.empty(), !it->second.redo.empty(), it->second.undo.size()};
}

}  // namespace sivo::operator_
