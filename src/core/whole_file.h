// Reading a whole file into memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace sivo {

// The bytes of a regular file (a symlink to one counts as the file); nothing when it cannot be
// opened or read to its end, or is not a regular file.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// The text of a regular file of at most `max_bytes` that is valid UTF-8; nothing otherwise (a
// larger file is not read).
std::optional<std::string> read_utf8_file(const std::filesystem::path& path, uintmax_t max_bytes);

}  // namespace sivo
