// The guards every model-written file passes on its way to disk, shared by the writers that take a
// whole file from the model: a file that is there and not blank is not replaced by a much shorter
// text or by one that breaks its syntax; its folders are made and its undo snapshot saved before
// the write; and the file is read back, since the write road answers in words.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>

#include "core/text.h"
#include "core/whole_file.h"
#include "operator/builder/undo_snapshot.h"
#include "operator/tools/edit_text.h"

namespace sivo::operator_::builder {

enum class GuardedWriteEnd {
  written,     // the file holds the content
  refused,     // a guard refused the content; `text` says why, for the model's next attempt
  unverified,  // the file changed but does not hold the content
  failed,      // nothing was written: `text` says why (no folder, no snapshot, the write failed)
};

struct GuardedWrite {
  GuardedWriteEnd end = GuardedWriteEnd::failed;
  std::string text;
};

inline bool path_present(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// Writes `content` at `target` through `ports` (its snapshot(path) and write(path, content)
// doors); `announce()` runs just before the write, for the run's panel.
template <class Ports, class Announce>
boost::asio::awaitable<GuardedWrite> guarded_file_write(Ports& ports, std::string target, std::string content,
                                                        Announce announce) {
  const std::filesystem::path path(target);
  const bool existed = path_present(path);
  const std::optional<std::string> before = existed ? read_whole_file(path) : std::nullopt;
  if (before && !text::trim(*before).empty()) {
    std::optional<std::string> refused = refuse_shrinking_rewrite(target, before->size(), content.size());
    if (!refused) refused = check_edit_syntax_regression(target, *before, content);
    if (refused) co_return GuardedWrite{GuardedWriteEnd::refused, std::move(*refused)};
  }
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) co_return GuardedWrite{GuardedWriteEnd::failed, "could not create target directory: " + ec.message()};
  }
  const std::optional<std::string> snapshot = co_await ports.snapshot(target);
  if (snapshot && is_undo_snapshot_warning(*snapshot, existed))
    co_return GuardedWrite{GuardedWriteEnd::failed,
                           *snapshot + ". Refusing to write file without a recoverable undo snapshot."};
  announce();
  const std::string result = co_await ports.write(target, content);
  const std::optional<std::string> after = read_whole_file(path);
  if (after && *after == content) co_return GuardedWrite{GuardedWriteEnd::written, {}};
  // A file left as it was (or still missing) was not written.
  const bool untouched = existed ? (after && before && *after == *before) : !path_present(path);
  if (untouched) co_return GuardedWrite{GuardedWriteEnd::failed, "could not write file: " + result};
  co_return GuardedWrite{GuardedWriteEnd::unverified, "read-after-write verification failed"};
}

}  // namespace sivo::operator_::builder
