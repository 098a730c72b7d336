// Watching a video: a file in the media folders, or a page address or a title handed to the video
// site downloader (yt-dlp), whose every request passes the job's screening proxy (at most 300 MB and
// 480 lines; without the downloader a direct address is fetched by the one outbound fetcher). Its
// container must be a plain video file (MP4 family, Matroska/WebM, AVI), never a playlist or a
// concat list that would make ffmpeg read other files. A few frames are sampled with ffmpeg; what is
// said comes from the page's own captions, else from the 16 kHz mono audio track heard by the
// speech lane, else by whisper.cpp, else by the caller's speech road; the frames are described by
// the caller's vision road, sampled stills may be kept in the uploads folder, and the report says
// what was seen and said.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::media {

struct VideoWatchReport {
  std::optional<double> duration_seconds;
  std::optional<std::string> title;
  std::optional<std::string> channel;
  std::string source;
  std::optional<std::string> description;
  std::string transcript;
  std::optional<std::string> vision_failure;
  std::vector<std::string> still_urls;
  uint32_t frames_sampled = 0;
  bool saw = false;
};

struct WatchServices {
  // What the frames show, in order, for a video of the title; absent: no vision road.
  std::function<boost::asio::awaitable<Result<std::string>>(std::vector<std::filesystem::path> frames,
                                                            std::string title)>
      describe_frames;
  // The words spoken in a 16 kHz mono WAV file, asked when neither the speech lane nor whisper.cpp
  // heard any; absent: none.
  std::function<boost::asio::awaitable<Result<std::string>>(std::filesystem::path audio)> transcribe;
};

struct WatchRequest {
  std::string source;
  uint32_t moments = 0;  // 0: 4
  bool keep_frames = false;
  // The caller's workspace (an operator run's folder): its video files may be watched too, besides
  // the media folders. Never from the call's arguments.
  std::optional<std::filesystem::path> workspace;
};

// A watch_video call's arguments: the source from the first of `source`, `url`, `query`, `title`,
// `video`, `song` that holds text, an integer `moments` (held to 0..8) and a boolean `keep_frames`.
WatchRequest watch_request_from_args(const nlohmann::json& args);

boost::asio::awaitable<Result<VideoWatchReport>> watch_video(server::AppState& state, WatchRequest request,
                                                             const WatchServices& services);

// A caption file's words (SRT or WebVTT): cue numbers, timings and headers dropped, tags removed,
// a line repeating one of the last four kept dropped, the rest joined by blanks.
std::string clean_caption_text(std::string_view raw);

// The report as text, the transcript cut to `transcript_limit` characters at a blank.
std::string format_video_watch_report(const VideoWatchReport& report, size_t transcript_limit);

// The frame-sampling rate: count per whole second of a known duration, else one frame in five seconds.
std::string video_frame_rate(std::optional<double> duration, uint32_t count);

// Whether a file is watched in place: its extension, in any case, names a video container (mp4,
// mov, mkv, webm, avi, m4v, flv, wmv, mpeg, mpg, 3gp, ts).
bool has_video_file_extension(const std::filesystem::path& file);

}  // namespace sivo::media
