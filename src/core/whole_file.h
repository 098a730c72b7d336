// Reading a whole file into memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sivo {

// The bytes of a regular file (a symlink to one counts as the file); nothing when it cannot be
// opened or read to its end, or is not a regular file.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// The text of a regular file of at most `max_bytes` that is valid UTF-8; nothing otherwise (a
// larger file is not read).
std::optional<std::string> read_utf8_file(const std::filesystem::path& path, uintmax_t max_bytes);

// The bytes of whatever `path` opens to, read to its end, or the system's reason it could not be
// opened or read (a folder opens and reads as "Is a directory").
std::expected<std::string, std::string> read_file_or_reason(const std::filesystem::path& path);
// The same for at most the first `max_bytes` bytes (all of a shorter file).
std::expected<std::string, std::string> read_file_head(const std::filesystem::path& path, size_t max_bytes);

// Writes `bytes` to a new file at `path` (never over a file or through a link already there), or
// the system's reason it could not be created or written (what was written stays).
std::expected<void, std::string> write_new_file_or_reason(const std::filesystem::path& path, std::string_view bytes);

// Writes `bytes` over the file at `path` (created when missing, cut to them when there; never
// through a link), or the system's reason it could not be opened or written.
std::expected<void, std::string> write_file_or_reason(const std::filesystem::path& path, std::string_view bytes);

}  // namespace sivo
