// Reading one of the system's own source files for the chat: only under the source root, only
// source and text file types, never a hidden file or folder, never through a link that leads out.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace sivo::chat::tools {

inline constexpr size_t kSelfSourceChars = 6000;

// The first 6000 characters of the file `path` names under `root`, or the failure text.
Result<std::string> read_self_source_file(const std::filesystem::path& root, std::string_view path);

}  // namespace sivo::chat::tools
