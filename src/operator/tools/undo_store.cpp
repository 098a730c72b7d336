#include "operator/tools/undo_store.h"

#include <fstream>
#include <sstream>

#include "core/confined_path.h"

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

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

enum class Capture { text, absent, skip };

Capture capture(const fs::path& p, std::string& out) {
  std::error_code ec;
  const auto status = fs::symlink_status(p, ec);
  if (ec || !fs::exists(status)) return ec && ec != std::errc::no_such_file_or_directory ? Capture::skip : Capture::absent;
  if (!fs::is_regular_file(status)) return Capture::skip;
  if (fs::file_size(p, ec) > UndoStore::kMaxFileBytes || ec) return Capture::skip;
  std::ifstream in(p, std::ios::binary);
  if (!in) return Capture::skip;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  out = buffer.str();
  return valid_utf8(out) ? Capture::text : Capture::skip;
}

bool restore(const UndoEntry& entry, const std::vector<fs::path>& roots) {
  const auto p = normalize_undo_path(entry.path, roots);
  if (!p) return false;
  std::error_code ec;
  if (!entry.content) {
    fs::remove(*p, ec);
    return !ec;
  }
  fs::create_directories(p->parent_path(), ec);
  // Atomic and never through a link at the target.
  return write_confined_file(p->parent_path(), p->filename().string(), *entry.content).has_value();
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
    if (run->account_id == account && !run_working_root(*run).empty()) roots.push_back(run_working_root(*run));
    ++it;
  }
  return roots;
}

std::vector<fs::path> usable_undo_roots(const std::vector<fs::path>& candidates, const fs::path& home) {
  std::vector<fs::path> roots;
  std::error_code ec;
  const fs::path canonical_home = home.empty() ? fs::path() : fs::weakly_canonical(home, ec);
  for (const auto& candidate : candidates) {
    if (candidate.empty()) continue;
    const fs::path root = fs::canonical(candidate, ec);
    if (ec || !fs::is_directory(root, ec) || root == root.root_path() || root == canonical_home) continue;
    roots.push_back(root);
  }
  return roots;
}

size_t UndoStore::snapshot_paths(int64_t account, const std::vector<std::string>& paths,
                                 const std::vector<fs::path>& roots, int64_t now) {
  UndoStep step;
  for (const auto& text : paths) {
    const auto p = normalize_undo_path(text, roots);
    if (!p) continue;
    std::string content;
    switch (capture(*p, content)) {
      case Capture::text: step.push_back({text, std::move(content), now}); break;
      case Capture::absent: step.push_back({text, std::nullopt, now}); break;
      case Capture::skip: break;
    }
  }
  if (step.empty()) return 0;
  const size_t captured = step.size();
  std::lock_guard lock(mutex_);
  Stacks& stacks = accounts_[account];
  stacks.undo.push_back(std::move(step));
  stacks.redo.clear();
  if (stacks.undo.size() > kMaxDepth) stacks.undo.erase(stacks.undo.begin());
  return captured;
}

std::optional<std::vector<std::string>> UndoStore::move_step(std::vector<UndoStep>& from, std::vector<UndoStep>& to,
                                                             const std::vector<fs::path>& roots, int64_t now) {
  if (from.empty()) return std::nullopt;
  UndoStep step = std::move(from.back());
  from.pop_back();
  UndoStep counterpart;
  std::vector<std::string> restored;
  for (const auto& entry : step) {
    const auto p = normalize_undo_path(entry.path, roots);
    if (!p) continue;
    std::string current;
    const Capture now_state = capture(*p, current);
    if (now_state == Capture::skip) continue;
    counterpart.push_back(
        {entry.path, now_state == Capture::text ? std::optional<std::string>(std::move(current)) : std::nullopt, now});
    if (restore(entry, roots)) restored.push_back(entry.path);
  }
  to.push_back(std::move(counterpart));
  return restored;
}

std::optional<std::vector<std::string>> UndoStore::undo(int64_t account, const std::vector<fs::path>& roots,
                                                        int64_t now) {
  std::lock_guard lock(mutex_);
  Stacks& stacks = accounts_[account];
  return move_step(stacks.undo, stacks.redo, roots, now);
}

std::optional<std::vector<std::string>> UndoStore::redo(int64_t account, const std::vector<fs::path>& roots,
                                                        int64_t now) {
  std::lock_guard lock(mutex_);
  Stacks& stacks = accounts_[account];
  return move_step(stacks.redo, stacks.undo, roots, now);
}

UndoStatus UndoStore::status(int64_t account) const {
  std::lock_guard lock(mutex_);
  const auto it = accounts_.find(account);
  if (it == accounts_.end()) return {};
  return {!it->second.undo.empty(), !it->second.redo.empty(), it->second.undo.size()};
}

}  // namespace sivo::operator_
