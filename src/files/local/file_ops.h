// The file operations the file routes run on this device, each on a path the path rule accepted:
// listing a folder (folders first, byte order, at most 200 entries), reading the head of a regular
// file (never a device, a pipe or a link), replacing a file atomically (a temporary file beside it,
// flushed to disk, renamed over it: a failed write leaves the old file whole), making folders,
// moving without replacing, removing, and writing one piece of an upload at its offset.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/result.h"

namespace sivo::files {

inline constexpr size_t kListingCap = 200;
inline constexpr size_t kReadCap = 128000;

// {"entries": [...], "path": shown_path} or {"detail": system error, "entries": []}. `share_folder`,
// when given, makes each entry's path the share-style join of it and the name.
nlohmann::json list_directory(const std::filesystem::path& folder, const std::string& shown_path,
                              const std::optional<std::string>& share_folder = std::nullopt);

// {"content", "lines", "language", "truncated", "path", "bytes"} or {"detail": ...}. Only a regular
// file is read, and at most `kReadCap` bytes of it.
nlohmann::json read_text_file(const std::filesystem::path& path);

// The bytes of a regular file (not a link, a device or a pipe) from `offset`, at most `max_bytes`.
Result<std::string> read_regular_file(const std::filesystem::path& path, uint64_t max_bytes);

// Replaces (or creates) the file with `content`: a temporary file in the same folder, written and
// flushed, then renamed over the target (its permission bits kept). On any failure the temporary
// file is removed and the target is as it was.
Status write_file_atomic(const std::filesystem::path& path, std::string_view content);

// Renames `from` to `to`, refused when `to` exists ("File exists"): one rename, never a copy.
Status move_entry(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file, or a folder with everything in it, without following links.
Status remove_entry(const std::filesystem::path& path);

// Writes `piece` at `offset` (offset 0 cuts the file first); the file's length afterwards.
Result<uint64_t> write_piece(const std::filesystem::path& path, uint64_t offset, std::string_view piece);


// "/a/b" share-style paths: backslashes to slashes, "." and empty pieces dropped.
std::string normalize_share_path(std::string_view path);
std::string join_share_path(std::string_view folder, std::string_view name);

// The language the read answer names for a path's extension.
std::string_view language_of(const std::filesystem::path& path);

}  // namespace sivo::files
