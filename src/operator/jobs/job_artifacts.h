// A finished job's deliverable, copied out of the folder it was built in into a folder of the
// job's own, so the job's page can list, preview and download it after the build folder is
// cleaned up or reused: the deliverable's root found from the changed files, which files are
// copied under which names, and the rules a relative artifact path must pass.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/run/operator_result.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_ {

inline constexpr uint64_t kArtifactFileByteCap = 26'214'400;       // 25 MiB a file
inline constexpr uint64_t kArtifactSnapshotByteCap = 268'435'456;  // 256 MiB a snapshot
inline constexpr size_t kArtifactWalkNameCap = 500;

struct ArtifactPlaces {
  std::filesystem::path artifacts_root;  // <user data>/sivora/swarm_artifacts
  // Where a deliverable's root may lie (strictly inside one of them): the node's workspace
  // folders and its private temporary folder.
  std::vector<std::filesystem::path> allowed_roots;
  // Never copied from, nor from a folder that holds it: the node's own data folder.
  std::filesystem::path data_dir;
};

// The node's places: the artifacts under the user data folder's "sivora", the node's workspace
// folders for writing and its private temporary folder as allowed roots, its data folder refused.
ArtifactPlaces node_artifact_places(server::AppState& state);

// `artifacts_root`/<job id>.
std::filesystem::path swarm_artifacts_dir(const std::filesystem::path& artifacts_root, uint64_t job_id);

// The parent of the first absolute path named index.html (any case); else the first absolute
// path when it is a folder, or its parent; nothing when no path is absolute.
std::optional<std::filesystem::path> resolve_preview_entry_file(const std::vector<std::string>& paths);

// The relative path a request names (percent-decoded, leading "/" removed, "." steps dropped;
// "index.html" when nothing is left); nothing for invalid UTF-8, a root, a drive or a ".." step.
std::optional<std::string> resolve_preview_index_html(std::string_view request_path);

// Copies the deliverable of the changed files into the job's artifact folder (staged, then swapped
// in by one rename) and returns the copied relative names, sorted; empty when the root is not
// inside an allowed folder or nothing was copied, which leaves an earlier snapshot as it was.
std::vector<std::string> snapshot_job_artifacts(const ArtifactPlaces& places, uint64_t job_id,
                                                const std::vector<std::string>& changed_files);

// The newest page, script or style sheet (by modification time; the first found on a tie) under
// the folder, eight folder levels deep at most, links not followed; nothing when there is none.
std::optional<std::filesystem::path> newest_web_file(const std::filesystem::path& folder);

// A run that ended short (timeout, incomplete, partial, error, failed) without naming a file it
// changed is given the newest web file of the node's operator worktrees, so its job still shows
// what it got to; any other result is left as it is.
void fill_fallback_changed_file(OperatorResult& result, const std::filesystem::path& worktrees_dir);

}  // namespace sivo::operator_
