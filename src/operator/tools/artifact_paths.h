// The file a build tool's `path` argument names inside the build's artifact folder, or one precise
// refusal. Only plain relative paths to the file types a web artifact consists of pass, so a model
// can neither leave the artifact folder, nor address a URL or another drive, nor create files of
// other kinds. Nothing is created or read while resolving; only the canonical-form look-ups of the
// containment test touch the file system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace sivo::operator_ {

struct ResolvedArtifactPath {
  std::filesystem::path full;             // the artifact folder joined with `relative`
  std::string relative;                   // normalised, pieces joined with "/": the display path
  std::filesystem::path artifact_folder;  // the entry file's folder
};

// The entry file's folder as written: empty for a bare file name (the current folder), "." when
// the entry has no folder at all.
std::filesystem::path artifact_folder_of(const std::filesystem::path& entry);
// The canonical form when the path exists; the path itself when absolute; else the working
// folder joined with it.
std::filesystem::path absolute_path_of(const std::filesystem::path& path);
// True when the absolute form of `path` is the folder's or lies under it, piece by piece.
bool path_within_folder(const std::filesystem::path& folder, const std::filesystem::path& path);
// True for an ".html" or ".htm" file, in any case.
bool is_html_path(std::string_view path);
// A file-name slug of a name: lower-case ASCII letters and digits, every other run of characters
// one "-", no "-" at either end, at most 48 characters; "asset" when nothing is left.
std::string asset_slug(std::string_view name);

// The file `path` names in the artifact folder of `entry` (the entry's own file when `path` is
// absent or blank), or an error text that begins "ERROR: ".
Result<ResolvedArtifactPath> resolve_artifact_path(const std::filesystem::path& entry,
                                                   const std::optional<std::string>& path);

}  // namespace sivo::operator_
