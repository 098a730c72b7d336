// The render of a video project: an ordered list of clips (with their timing, motion and grade)
// and optional audio tracks made into one H.264 MP4 in the media outputs folder. Each clip becomes
// a segment of one canvas and frame rate, the segments are joined by cuts or crossfades, and the
// audio is mixed, mastered (optionally through a lossless premaster and a second loudness pass)
// and laid under the joined video. Clips and audio are taken only from the media folders and only
// when they read as plain media files; every ffmpeg input is limited to local files. Blocking:
// call it from blocking work.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/env.h"
#include "core/request_context.h"
#include "core/result.h"
#include "core/user_folders.h"

namespace sivo::media::music {

// The result object (the file, the values used, the clips and tracks as rendered), or the first
// failure's message. The scratch folder is removed on every ending.
Result<nlohmann::json> render_video_project(const nlohmann::json& request, const MediaFolderRoots& roots,
                                            const Env& env = ProcessEnv::instance(),
                                            const std::shared_ptr<CancelToken>& cancel = nullptr);

// The folder finished sequences are written to: the media outputs folder, made (with its parents)
// when missing; the failure names the system's reason ("could not create sequence output
// directory: ...").
Result<std::filesystem::path> ensure_sequence_output_dir(const MediaFolderRoots& roots);

// Writes the cut assembly's concat list (one line per segment, in order) to `list`; the failure
// names the system's reason ("could not write sequence concat file: ...").
Status write_concat_list(const std::filesystem::path& list, const std::vector<std::filesystem::path>& segments);

}  // namespace sivo::media::music
