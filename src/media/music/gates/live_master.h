// The live master: after each accepted shot, every clip accepted so far is cut in plan order onto
// the original song, so the user can watch the video grow while later shots still render. Clips
// of one size are copied as they are; when their sizes differ each is scaled to cover the first
// clip's canvas and centre-cropped to it, so the master keeps one frame size. A failure never stops
// the run: it is recorded and the earlier master stays in place.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "core/env.h"
#include "core/result.h"
#include "core/user_folders.h"

namespace sivo::media::music {

// One line of an ffmpeg concat list for the path: "file '<path>'" and a newline, backslashes made
// forward slashes and each single quote written '\''.
std::string concat_list_line(const std::filesystem::path& path);

struct LiveMasterFiles {
  std::filesystem::path manifest;  // preview/live-master.ffconcat
  std::filesystem::path next;      // preview/live-master.next.mp4
  std::filesystem::path active;    // preview/live-master.mp4
};
LiveMasterFiles live_master_files(const std::filesystem::path& project_dir);

// Rebuilds the live master of the project folder from the edit list (objects with `path` and
// `duration`) and the song; the `live_preview` value on success, else the failure text. Every
// segment and the song must lie inside the media folders. Blocking.
Result<nlohmann::json> build_live_master(const std::filesystem::path& project_dir, const nlohmann::json& edit_list,
                                         const std::filesystem::path& song, const MediaFolderRoots& roots,
                                         const Env& env = ProcessEnv::instance());

// Records the outcome in the run record: `live_preview` on success; on failure a log line and
// `live_preview_error` (neither removes the other key).
void record_live_master(nlohmann::json& record, const Result<nlohmann::json>& outcome);

}  // namespace sivo::media::music
