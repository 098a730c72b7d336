// Where a file tool's `path` argument lands. A relative path is confined to the run's working
// root (no ".." anywhere, no symbolic link out); an absolute path is accepted inside the root, or
// outside it only when the person's request names that exact path; "~/" is the home folder. After
// canonicalisation the node's data folder, its database, credential and secret places and the
// system roots are refused to every file tool.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace sivo::operator_ {

struct FileToolScope {
  std::filesystem::path root;      // the effective working root of the call
  std::filesystem::path data_dir;  // the node's data folder; empty: none to guard
  std::string request;             // the request text that may name absolute paths
  std::string home;                // the home folder "~/" expands to; empty: "~" is refused
};

// The canonical path to use, or the refusal text (beginning "Error: ").
Result<std::filesystem::path> resolve_file_tool_path(const FileToolScope& scope, std::string_view path);

// True when some component of the path (split at "/" and "\") is "..".
bool has_parent_dir_component(std::string_view path);

}  // namespace sivo::operator_
