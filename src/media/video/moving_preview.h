// The moving preview of a native video take that belongs to a music-video project: while the
// media runtime renders, a poll answer may carry a partial, still noisy WebM of the clip; each
// newer one replaces "rendering.webm" in the project's preview folder (written beside it, then
// renamed over it, so a reader never sees half a file) and the project's `generation_preview`.
// Best effort: a failure is one log line and never touches the render.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/user_folders.h"
#include "media/music/project/music_project.h"

namespace sivo::db {
class Database;
}

namespace sivo::media {

struct MovingPreviewTarget {
  db::Database& db;
  MediaFolderRoots roots;
  music::MusicProjectLocks& locks;
  int64_t account_id;  // the account whose project the take belongs to
};

// Publishes the poll answer's preview when the request names a project
// (`progress_project_job_id`) and the preview is newer than the project's. Returns why it could
// not, after logging "[MusicVideo] could not publish native moving preview for <job>: <why>";
// nothing when it published or had nothing to do. Blocking.
std::optional<std::string> publish_native_moving_preview(const MovingPreviewTarget& target,
                                                         const nlohmann::json& request,
                                                         const nlohmann::json& poll_answer,
                                                         const std::string& runtime_job_id);

}  // namespace sivo::media
