// The media studio's two ffmpeg roads over files the node already holds: the audio of a timeline's
// unmuted clips (or one audio file) mixed into one file, optionally laid under a video; and one
// named audio effect run over one file. Inputs come only from the media folders and must read as
// plain media files; results go to the uploads folder's "media" folder under names of their own.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/result.h"
#include "core/user_folders.h"

namespace sivo::media {

// The file a media reference names: a "/media/outputs/" or "/api/uploads/" URL or a path inside the
// media folders, or a bare name in the uploads, then the outputs folder; it must read as a plain
// media file (audio, MP4, Matroska/WebM or AVI: never a playlist or a list of other files). Blocking.
std::optional<std::filesystem::path> resolve_media_reference_path(std::string_view reference,
                                                             const MediaFolderRoots& roots,
                                                             const Env& env = ProcessEnv::instance());

struct MediaExportPlan {
  std::vector<std::filesystem::path> inputs;
  std::optional<std::filesystem::path> video;
  std::string format = "wav";
};

// The inputs (each unmuted track's clips in order, else `audio_url`, else `input_path`), the video
// (`video_url`, which makes the result an MP4) and the format (`output_format`: 1 to 8 lower-case
// letters or digits). Blocking (the inputs are probed).
Result<MediaExportPlan> read_media_export_request(const nlohmann::json& body, const MediaFolderRoots& roots,
                                                  const Env& env = ProcessEnv::instance());

// ffmpeg's arguments for the mix into `output`: the video first, each input, the mix of several
// inputs or the map of one under the video, then the output.
std::vector<std::string> media_export_arguments(const MediaExportPlan& plan, const std::filesystem::path& output);

// The audio filter of a named effect with its parameters, or "Unknown effect: <name>".
Result<std::string> audio_effect_filter(std::string_view effect, const nlohmann::json& params);

// The uploads folder's "media" folder, made when missing.
Result<std::filesystem::path> media_export_dir(const MediaFolderRoots& roots);

}  // namespace sivo::media
