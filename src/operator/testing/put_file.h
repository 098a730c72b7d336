// The small files a test lays out before the code under test reads them.
#pragma once

#include <filesystem>
#include <fstream>
#include <string_view>

namespace sivo::operator_::testing {

// Writes `text` to the file at `path`, making its folders first, and returns the path.
inline std::filesystem::path put_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

}  // namespace sivo::operator_::testing
