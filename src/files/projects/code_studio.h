// The code studio's projects: a folder under the projects root per editor project id (its place
// kept in `.sivo-code-studio/<id>.json`), its index `.sivo-project.json` of committed files and a
// revision, and the commit that publishes a whole file set as one unit: staged, the files it
// replaces backed up, copied into place, dropped files deleted, the index renamed into place, and
// everything rolled back when a step fails. Commits of one folder run one at a time, so of two
// that expect the same revision the second is a conflict.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/keyed_locks.h"
#include "core/result.h"

namespace sivo::files {

struct CodeStudioIndex {
  std::string project_id;
  std::string name;
  uint64_t revision = 0;
  uint64_t editor_revision = 0;
  std::vector<std::string> files;  // project-relative, "/" separators, byte order
  std::string updated_at;
  std::string files_root;
};

Result<std::string> validate_code_studio_project_id(std::string_view id);
// A commit path: trimmed, "\" as "/", plain names only (no root, ".", ".." or NUL), at most 400
// bytes, and not inside the project's own index or staging folder; the refusal text otherwise.
Result<std::string> normalize_commit_path(std::string_view path);
std::string code_studio_folder_name(std::string_view display_name);
Result<std::filesystem::path> resolve_code_studio_folder(const std::filesystem::path& root,
                                                         std::string_view id, std::string_view display_name);
// The index, with every stored file path checked as a commit path (an index naming "../x" reads
// as no index, so no commit ever deletes outside the folder).
std::optional<CodeStudioIndex> read_code_studio_index(const std::filesystem::path& folder);

struct CommitFile {
  std::string path;
  std::string content;
};
struct CommitRequest {
  std::string project_id;
  std::string name = "Sivo project";
  std::vector<CommitFile> files;
  uint64_t expected_revision = 0;
  uint64_t editor_revision = 0;
};

// The CommitOutcome object ("published", "revision_conflict" or "refused").
nlohmann::json commit_code_studio(const std::filesystem::path& root, const CommitRequest& request,
                                  KeyedLocks<std::string>& folder_locks, int64_t now_seconds);

}  // namespace sivo::files
