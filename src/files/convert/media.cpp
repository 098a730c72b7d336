#include "files/convert/media.h"

#include <unistd.h>

#include <optional>

#include "core/json.h"
#include "core/private_temp.h"
#include "core/process.h"
#include "core/text.h"
#include "files/convert/tool_kit.h"
#include "files/local/file_ops.h"

namespace sivo::files {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr uint64_t kOutputLimit = 2ull * 1024 * 1024 * 1024;

std::string head_chars(const std::string& text, size_t n) {
  return text::utf8_prefix_chars(text::lossy_utf8(text), n);
}

constexpr std::string_view kNoThumbnail = "Thumbnail generation failed";

// Runs ffmpeg with `args` into `out_name` inside a new work folder; the run's outcome, or its
// error text when it could not run.
struct Encoded {
  std::optional<ProcessOutcome> ran;
  std::string error;
  std::optional<std::string> bytes;
  std::string read_error;
};
Encoded run_into(const MediaTools& tools, std::vector<std::string> args, const char* out_name,
                 const fs::path& work_root, std::chrono::milliseconds limit) {
  Encoded done;
  if (tools.ffmpeg.empty()) {
    done.error = "it is not installed on this device";
    return done;
  }
  auto made = make_private_temp_dir(work_root, "media-");
  if (!made) {
    done.error = made.error().message;
    return done;
  }
  const WorkFolder work{*made};
  const fs::path out = work.path / out_name;
  args.push_back(out.string());
  ProcessSpec spec;
  spec.program = tools.ffmpeg;
  spec.args = std::move(args);
  spec.allow_listed_env = true;
  spec.time_limit = limit;
  auto ran = run_process(spec);
  if (!ran) {
    done.error = ran.error().message;
    return done;
  }
  done.ran = std::move(*ran);
  if (done.ran->timed_out) done.error = "the run passed its time limit";
  auto bytes = read_regular_file(out, kOutputLimit);
  if (bytes)
    done.bytes = std::move(*bytes);
  else
    done.read_error = bytes.error().message;
  return done;
}

}  // namespace

MediaTools find_media_tools(const Env& env) {
  return {find_program(env, "ffmpeg"), find_program(env, "ffprobe")};
}

std::string media_kind(const fs::path& file) {
  const std::string ext = text::ascii_lower(file.extension().string());
  for (std::string_view v : {".mp4", ".webm", ".mov", ".avi", ".mkv", ".m4v"})
    if (ext == v) return "video";
  for (std::string_view p : {".jpg", ".jpeg", ".png", ".gif", ".webp", ".bmp", ".avif"})
    if (ext == p) return "picture";
  return {};
}

json probe_media(const fs::path& file, const MediaTools& tools) {
  if (tools.ffprobe.empty()) return json{{"detail", "ffprobe failed: it is not installed on this device"}};
  ProcessSpec spec;
  spec.program = tools.ffprobe;
  spec.args = {"-v", "quiet", "-print_format", "json", "-show_format", "-show_streams", file.string()};
  spec.allow_listed_env = true;
  spec.time_limit = tools.probe_limit;
  auto ran = run_process(spec);
  if (!ran) return json{{"detail", "ffprobe failed: " + ran.error().message}};
  if (ran->timed_out) return json{{"detail", "ffprobe failed: the run passed its time limit"}};
  auto parsed = parse_json(ran->out);
  if (!parsed) return json{{"detail", "ffprobe output parse error"}, {"raw", head_chars(ran->out, 500)}};
  return *parsed;
}

MediaBytes video_thumbnail(const fs::path& file, uint32_t width, const MediaTools& tools,
                           const fs::path& work_root) {
  // The run's status is not looked at: the frame file it leaves is the answer, and a run that
  // leaves none (whatever it reported) has made no thumbnail.
  Encoded made = run_into(tools,
                          {"-y", "-i", file.string(), "-vframes", "1", "-vf",
                           "scale=" + std::to_string(width) + ":-1", "-q:v", "5"},
                          "thumb.jpg", work_root, tools.thumbnail_limit);
  if (!made.bytes) return {404, std::string(kNoThumbnail)};
  return {200, std::move(*made.bytes)};
}

MediaBytes transcode_to_mp4(const fs::path& file, const MediaTools& tools, const fs::path& work_root) {
  Encoded made = run_into(
      tools,
      {"-y", "-hide_banner", "-i", file.string(), "-c:v", "libx264", "-preset", "ultrafast", "-crf", "28",
       "-vf", "scale=trunc(iw/2)*2:trunc(ih/2)*2", "-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart"},
      "out.mp4", work_root, tools.transcode_limit);
  // Every error of the runner, the time limit included, is reported under one prefix.
  if (!made.error.empty()) return {500, "ffmpeg not found: " + made.error};
  if (made.ran->exit_code != 0) return {500, "ffmpeg failed: " + head_chars(made.ran->err, 300)};
  if (!made.bytes) return {500, "Read transcoded: " + made.read_error};
  return {200, std::move(*made.bytes)};
}

}  // namespace sivo::files
