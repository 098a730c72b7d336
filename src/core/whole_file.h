// Reading a whole file into memory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace sivo {

// The bytes of a regular file (a symlink to one counts as the file); nothing when it cannot be
// opened or read to its end, or is not a regular file.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace sivo
