// Test helper: a file written whole at a path, its folders made first.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace sivo::testing {

// Writes `content` to `file`, creating its folders; the file's path.
inline std::filesystem::path write_file(const std::filesystem::path& file, const std::string& content) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
  return file;
}

}  // namespace sivo::testing
