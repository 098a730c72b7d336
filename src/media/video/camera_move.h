// A synthetic camera move (pan, zoom, rotation) over a picture or a clip of the media folders,
// rendered into a new MP4 of the media outputs by the node's own camera-move script (carried in the
// binary, run with the system's Python, ffmpeg doing the frames).
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/env.h"
#include "core/request_context.h"
#include "core/result.h"
#include "core/user_folders.h"

namespace sivo::media {

struct CameraMoveRequest {
  std::filesystem::path source;  // resolved inside the media folders
  int frames = 96;               // 2..900
  int fps = 24;                  // 6..60
  int width = 0, height = 0;     // passed on when above 0
  std::vector<std::pair<std::string, std::string>> motion;  // flag and trimmed text, in order
};

// The request a body of `account` asks for, or the refusal text: the source (`source`,
// `source_path`, `image_path`: the first string) must name a file the account's media rule admits
// (the owner's: any file of the media folders); integers out of range are clamped, a number that
// is not an integer takes the default; motion values pass on only as non-blank strings.
Result<CameraMoveRequest> read_camera_move_request(const nlohmann::json& body, const MediaFolderRoots& roots,
                                                   int64_t account = kOwnerAccountId);

// The script's arguments after the script: --source, --out, --frames, --fps, then the size and
// the motion that were given.
std::vector<std::string> camera_move_arguments(const CameraMoveRequest& request,
                                               const std::filesystem::path& output);

// Runs the move into `output` (900 s limit): the source must first read as a picture within the
// pixel budget or as a plain video file; the clip must exist afterwards. Blocking.
Status run_camera_move(const CameraMoveRequest& request, const std::filesystem::path& output,
                       const Env& env = ProcessEnv::instance());

}  // namespace sivo::media
