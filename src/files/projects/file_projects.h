// File projects: folders directly under the projects root, each with an optional manifest
// `sivo-project.json`, archived into the root's `.trash` folder and restored from there. This
// file owns the folder names (slugs), the manifest's read defaults and write rules (written
// atomically), the bounded file walk (folder links are not followed, so a link cycle ends) and the
// summary every project route answers with.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace sivo::files {

// Trimmed, ASCII-lower-cased; runs of anything but ASCII letters and digits become one "-"; cut
// after 63 characters; "project-<unix seconds>" when nothing is left.
std::string project_slug(std::string_view name, int64_t now_seconds);

// `root/<slug>`, or `root/.trash/<slug>` when archived.
std::filesystem::path file_project_dir(const std::filesystem::path& root, std::string_view name,
                                       bool archived, int64_t now_seconds);

// The first free folder name: `base`, then `base-2`, `base-3`, ...; a base too long for a suffix to
// survive the slug is shortened so that every candidate differs.
std::string free_project_name(const std::filesystem::path& folder_of_candidates, const std::string& base);

nlohmann::json read_project_manifest(const std::filesystem::path& project, const std::string& now_text);
Status write_project_manifest(const std::filesystem::path& project, nlohmann::json manifest,
                              const std::string& now_text);

// Regular files (not links) under `folder`, depth first, at most `limit`; folder links are not
// walked into.
void collect_project_files(const std::filesystem::path& folder, std::vector<std::filesystem::path>& list,
                           size_t limit);

// The project summary (id, name, kind, description, tags, path, manifest_path, has_manifest,
// archived, created_at, updated_at, mtime, size, asset_count, thumbnail, entrypoints, dependencies,
// reusable, assets).
nlohmann::json scan_file_project(const std::filesystem::path& project, bool archived,
                                 const std::string& now_text);

// The summaries of the root's live folders (not ".trash", not hidden).
std::vector<nlohmann::json> list_live_projects(const std::filesystem::path& root,
                                               const std::string& now_text);

// "image", "model", "video", "audio" by extension, or empty.
std::string asset_kind_for_path(const std::filesystem::path& path);

}  // namespace sivo::files
