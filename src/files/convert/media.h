// Pictures and videos in place: ffprobe's description of a file, a video's first frame as a small
// JPEG, a browser-playable MP4 copy. ffmpeg and ffprobe run through the process runner with their
// time limits, each run writing into a new private work folder of the node (removed before the
// answer), and a run that fails is reported, never answered with an older file.
#pragma once

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "core/env.h"
#include "core/result.h"

namespace sivo::files {

struct MediaTools {
  std::filesystem::path ffmpeg;   // absolute; empty when not installed
  std::filesystem::path ffprobe;  // absolute; empty when not installed
  std::chrono::milliseconds probe_limit{60'000};
  std::chrono::milliseconds thumbnail_limit{120'000};
  std::chrono::milliseconds transcode_limit{1'800'000};
};

MediaTools find_media_tools(const Env& env);

// ffprobe's JSON (streams and format), or {"detail": ...}.
nlohmann::json probe_media(const std::filesystem::path& file, const MediaTools& tools);

struct MediaBytes {
  int status = 200;
  std::string body;  // the bytes, or the failure text
};

// A video's first frame `width` pixels wide as a JPEG: the frame file the run leaves, whatever
// the run reports; 404 "Thumbnail generation failed" when it leaves none.
MediaBytes video_thumbnail(const std::filesystem::path& file, uint32_t width, const MediaTools& tools,
                           const std::filesystem::path& work_root);
// An H.264/AAC MP4 copy with its index at the front; 500 "ffmpeg not found: ..." when the runner
// fails (time limit included), "ffmpeg failed: " and 300 characters of its errors, or
// "Read transcoded: ..." when no copy can be read.
MediaBytes transcode_to_mp4(const std::filesystem::path& file, const MediaTools& tools,
                            const std::filesystem::path& work_root);

// "video", "picture" or "" by extension.
std::string media_kind(const std::filesystem::path& file);

}  // namespace sivo::files
