// The continuity frame of a shot that continues the previous clip: the last frame inside the
// previous shot's planned length (the edit trims every clip to it), saved as a PNG in the media
// outputs folder. Only a clip inside the media folders, in a plain video container, is read.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/env.h"
#include "core/request_context.h"
#include "core/result.h"
#include "core/user_folders.h"

namespace sivo::media::music {

// The seek: the planned length held between one frame time and the clip's probed length (at
// least one frame), less one frame time, never below 0. A rate below 1 counts as 1 frame a second.
double continuity_seek_seconds(double fps, double probed_duration, double planned_duration);

struct ContinuityFrameWait {
  std::chrono::milliseconds poll{600};
  std::chrono::milliseconds limit{20000};
};

// Extracts the frame (blocking; run it as blocking work). The error is the failure text.
Result<std::filesystem::path> extract_shot_continuity_frame(
    const std::string& clip_reference, double planned_duration, const MediaFolderRoots& roots, const Env& env,
    const std::shared_ptr<CancelToken>& cancel = nullptr, ContinuityFrameWait wait = {});

}  // namespace sivo::media::music
