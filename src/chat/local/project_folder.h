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

#include "core/env.h"

namespace sivo::chat {

// The workspace roots a chat's project folder may lie in: every root but the shared temporary
// folders' (any local user may plant a folder of instructions there). Roots are compared in
// their canonical forms, where they have one.
std::vector<std::filesystem::path> chat_project_roots(
    const std::vector<std::filesystem::path>& workspace_roots, const Env& env);

// The request's folder (trimmed) when it is allowed, else the stored folder (trimmed), else none.
// Blank values count as absent. Reads the file system (canonical paths).
std::optional<std::string> choose_project_folder(std::optional<std::string_view> requested,
                                                 std::optional<std::string_view> stored,
                                                 const std::vector<std::filesystem::path>& workspace_roots);

}  // namespace sivo::chat
