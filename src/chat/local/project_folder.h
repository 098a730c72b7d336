// The project folder a completion reads its context files from. A folder named by the request
// body is outside input: it is used only when it is the device's own project folder or lies
// inside one of the server's workspace roots (symbolic links followed), so a caller cannot make
// the server read instruction files from anywhere on the disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::chat {

// The request's folder (trimmed) when it is allowed, else the stored folder (trimmed), else none.
// Blank values count as absent. Reads the file system (canonical paths).
std::optional<std::string> choose_project_folder(std::optional<std::string_view> requested,
                                                 std::optional<std::string_view> stored,
                                                 const std::vector<std::filesystem::path>& workspace_roots);

}  // namespace sivo::chat
