// The desktop code editors found on the search path (Cursor, VS Code, VS Code Insiders,
// VSCodium, in that order), and opening a file in one at a line: the program gets "-g" when a
// line is given and "--" before the target, so no path can be read as an option.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"

namespace sivo::files {

struct InstalledEditor {
  std::string id;  // also the program's name
  std::string name;
  std::string path;  // absolute
};

std::vector<InstalledEditor> list_installed_editors(const Env& env);

// The path, or "path:line[:column]" when a positive line is given and the path is no folder.
std::string editor_target(const std::string& path, std::optional<uint64_t> line,
                          std::optional<uint64_t> column, bool is_folder);

// The arguments after the program: ["-g", "--", target] with a position, ["--", target] without.
std::vector<std::string> editor_arguments(const std::string& target, bool with_position);

// Starts the first editor of `editors` (the preferred one first) on the target, detached in a
// session of its own; the id of the one that started, or nothing.
// The editor sees the allow-listed variables and the desktop session's (display, session bus).
std::optional<std::string> open_in_editor(const std::vector<InstalledEditor>& editors,
                                          const std::string& preferred, const std::string& target,
                                          bool with_position, const Env& env);

}  // namespace sivo::files
