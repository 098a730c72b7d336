// ffmpeg runs shared by the video engines: one runner (never reads stdin, its whole process group
// killed at the time limit or on cancel), the blank-frame check of a decoded clip, the delivery
// re-encode, the anchor crop of a keyframe and the encode of a numbered image sequence. They block:
// call them from blocking work. Every run that reads a file passes "-protocol_whitelist file,pipe"
// before it, so a playlist or concat "video" cannot make ffmpeg reach the network or other files by
// another protocol.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/env.h"
#include "core/request_context.h"
#include "core/result.h"

namespace sivo::media {

struct MediaToolRun {
  bool success = false;  // exited with status 0
  int exit_code = -1;
  std::string out;  // raw standard output
  std::string err;  // raw standard error
};

// The runner's refusal when the time limit passed.
inline constexpr std::string_view kMediaToolTimedOut = "media tool timed out";

// The runner's refusal (ffmpeg missing, not started, timed out, cancelled) is the error; a run that
// exited is an outcome. "-nostdin" goes first.
Result<MediaToolRun> run_ffmpeg(const std::vector<std::string>& args, std::chrono::seconds limit,
                                const std::shared_ptr<CancelToken>& cancel = nullptr,
                                const Env& env = ProcessEnv::instance());

// A failed run's error text: its standard output followed at once by its standard error.
std::string describe_media_tool_error(const MediaToolRun& run);
// The first `count` lines of a text joined by " | ".
std::string join_first_lines(std::string_view text, size_t count);

// Nothing when the first video stream shows real content, else why not ("decoded frames are blank
// or effectively monochrome", ...). Reads at most 96 frames scaled to 32 x 32 grey.
std::optional<std::string> validate_video_frames(const std::filesystem::path& video,
                                                 const Env& env = ProcessEnv::instance());
// The verdict over grey samples (1024 a frame).
std::optional<std::string> judge_luma_samples(std::string_view samples);

// Re-encodes `input` as an H.264/AAC MP4 with fast start (audio loudness-normalised when present),
// scaled and cropped to the delivery size when one is given.
Result<void> encode_video_mp4_normalized(const std::filesystem::path& input,
                                         const std::filesystem::path& output,
                                         std::optional<std::pair<uint32_t, uint32_t>> delivery,
                                         const Env& env = ProcessEnv::instance());

struct AnchorRequest {
  std::filesystem::path input, output;
  uint32_t width = 0, height = 0;
  double zoom = 1.0;
  double x = 0.5, y = 0.5;
};
// The filter that scales the image to cover the size times the zoom and crops it at (x, y).
std::string mini_sd_anchor_filter(const AnchorRequest& request);
Result<void> prepare_mini_sd_anchor(const AnchorRequest& request, const Env& env = ProcessEnv::instance());

// Encodes the numbered images of `pattern` (from 0) at `rate` images a second for `seconds`
// through `filter` into an H.264 MP4.
Result<MediaToolRun> encode_image_sequence(const std::filesystem::path& pattern,
                                           const std::filesystem::path& output, double rate, double seconds,
                                           const std::string& filter,
                                           const Env& env = ProcessEnv::instance());

}  // namespace sivo::media
