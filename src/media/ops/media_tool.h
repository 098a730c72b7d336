// Short runs of outside media tools (ffprobe, ffmpeg): an argument vector with a time limit,
// blocking the calling thread (call them from blocking work), and the probe of a video or audio
// file's geometry.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/env.h"
#include "core/result.h"

namespace sivo::media {

struct CommandRun {
  std::string out;  // trimmed standard output
  std::string err;  // trimmed standard error
  bool ok = false;  // exited with status 0
};

// Runs `program` (a bare name is found on PATH) with `args` for at most `limit`, `child_env` set
// in its environment on top of ours; the error is "<program> timed out" or why it could not start.
Result<CommandRun> run_command_with_timeout(const std::string& program, const std::vector<std::string>& args,
                                            std::chrono::seconds limit,
                                            const Env& env = ProcessEnv::instance(),
                                            std::map<std::string, std::optional<std::string>> child_env = {});

struct MediaGeometry {
  uint32_t width = 0;
  uint32_t height = 0;
  double duration_seconds = 0;
  double fps = 0;
  bool has_audio = false;
};

// True when ffprobe is on PATH.
bool media_probe_available(const Env& env = ProcessEnv::instance());
// ffprobe's reading of a file (60 s limit): the first video stream's size and frame rate, the
// container's duration and whether an audio stream is present.
Result<MediaGeometry> probe_media_with_ffprobe(const std::filesystem::path& path,
                                               const Env& env = ProcessEnv::instance());

// The duration in seconds of an uploaded song by ffprobe (60 s limit), or the refusal the user is
// shown: "The uploaded song has no readable duration: <what ffprobe printed>" when that is not a
// number (nothing after the colon when ffprobe could not run), "The uploaded song has no valid
// duration." when ffprobe failed or the number is not finite or at most 0.5.
Result<double> probe_song_duration(const std::filesystem::path& song, const Env& env = ProcessEnv::instance());

// The container as ffprobe names it ("mov,mp4,m4a,3gp,3g2,mj2", ...) and the duration when known;
// only local files are read by the probe (20 s limit).
Result<std::pair<std::string, std::optional<double>>> probe_media_container(
    const std::filesystem::path& file, const Env& env = ProcessEnv::instance());
// True for the container names ffprobe reports for plain video files (MP4, Matroska/WebM, AVI):
// never a playlist or a concat list, which would make a reader open other files.
bool is_plain_video_container(std::string_view format_name);

}  // namespace sivo::media
