// The identity check of a still director frame: the face identity gate judges clips, so the frame
// is made into a one-second 8 fps H.264 clip, the gate runs on it against the performer's
// reference photographs, and the clip is removed again.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/request_context.h"
#include "core/result.h"
#include "core/user_folders.h"

namespace sivo::media::music {

// The gate's report, or why the frame was refused. The probe clip is made in `scratch_dir` (a
// private folder of the caller's) under a fresh name. Blocking: run it as blocking work.
Result<nlohmann::json> preflight_director_frame_identity(
    const std::string& frame, const std::vector<std::string>& references,
    const std::filesystem::path& scratch_dir, const MediaFolderRoots& roots, const Env& env,
    const std::shared_ptr<CancelToken>& cancel = nullptr);

}  // namespace sivo::media::music
