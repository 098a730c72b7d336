// The repository index and the repo map: one walk of a repository keeps, per text file, its
// relative path, a one-line summary from its head comment and the names it declares with their
// lines; the index is cached per canonical root for 15 minutes. The repo map scores the indexed
// files against the words of a task (TF-IDF style) and renders the best few as a short
// "REPO MAP" block for the model. Folder links are not followed, so a link cycle cannot loop.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"

namespace sivo::operator_ {

struct IndexedFile {
  std::string rel_path;
  std::string summary;               // at most 160 characters; may be empty
  std::vector<std::string> symbols;  // "name:line", at most 6000
};

struct RepositoryIndex {
  std::vector<IndexedFile> files;  // walk order, at most 40000
};

// The indexes built so far, per canonical root; the node's operator state owns one. The lock is
// held while an index is built, so two builds never run at once.
class RepositoryIndexCache {
 public:
  static constexpr std::chrono::seconds kFreshFor{900};
  explicit RepositoryIndexCache(const Clock& clock = SystemClock::instance()) : clock_(clock) {}
  // The index of `root` (reused while younger than 15 minutes); none when the root is not a
  // folder.
  std::shared_ptr<const RepositoryIndex> index(const std::filesystem::path& root);

 private:
  const Clock& clock_;
  std::mutex mutex_;
  std::map<std::filesystem::path,
           std::pair<std::chrono::steady_clock::time_point, std::shared_ptr<const RepositoryIndex>>>
      built_;
};

// One walk of `root` (already canonical).
RepositoryIndex build_repository_index(const std::filesystem::path& root);

// "REPO MAP (likely-relevant files for this task):\n" and "- path (symbols)" lines for at most
// `limit` files; empty when no file matches a word of the task.
std::string render_repo_map(const RepositoryIndex& index, std::string_view task, size_t limit);
std::string build_repo_map(RepositoryIndexCache& cache, const std::filesystem::path& root,
                           std::string_view task, size_t limit);

// The top-level and exported names one file's text declares, sorted in byte order, once each.
// A trimmed line (comment lines skipped) counts when it, or the line after one of the prefixes
// "export default ", "export ", "pub ", "async ", "export async " or "pub async ", begins with a
// declaration keyword (function, class, const, let, var, def, struct, enum, trait, type,
// interface, fn, static): the name after it. "export { a as b, c }" adds the first word of each
// piece ("a", "c"). A whole-file overwrite that loses any of these names is refused.
std::vector<std::string> extract_declaration_anchors(std::string_view source);

}  // namespace sivo::operator_
