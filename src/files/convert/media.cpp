#include "files/convert/media.h"

#include <unistd.h>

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
  return text::utf8_safe_cut_bytes(text::lossy_utf8(text), n);
}

// Runs ffmpeg with `args` into `out` inside a new work folder and answers the output's bytes.
MediaBytes run_into(const MediaTools& tools, std::vector<std::string> args, const char* out_name,
                    const fs::path& work_root, std::chrono::milliseconds limit, const char* what) {
  if (tools.ffmpeg.empty()) return {500, "ffmpeg not found: it is not installed on this device"};
  auto made = make_private_temp_dir(work_root, "media-");
  if (!made) return {500, made.error().message};
  const WorkFolder work{*made};
  const fs::path out = work.path / out_name;
  args.push_back(out.string());
  ProcessSpec spec;
  spec.program = tools.ffmpeg;
  spec.args = std::move(args);
  spec.allow_listed_env = true;
  spec.time_limit = limit;
  auto ran = run_process(spec);
  if (!ran) return {500, "ffmpeg not found: " + ran.error().message};
  if (ran->timed_out) return {500, "ffmpeg not found: the run passed its time limit"};
  if (ran->exit_code != 0) return {500, std::string(what) + " failed: " + head_chars(ran->err, 300)};
  auto bytes = read_regular_file(out, kOutputLimit);
  if (!bytes) return {500, std::string(what) + " failed: " + bytes.error().message};
  return {200, std::move(*bytes)};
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
  return run_into(tools,
                  {"-y", "-i", file.string(), "-vframes", "1", "-vf",
                   "scale=" + std::to_string(width) + ":-1", "-q:v", "5"},
                  "thumb.jpg", work_root, tools.thumbnail_limit, "Thumbnail generation");
}

MediaBytes transcode_to_mp4(const fs::path& file, const MediaTools& tools, const fs::path& work_root) {
  return run_into(
      tools,
      {"-y", "-hide_banner", "-i", file.string(), "-c:v", "libx264", "-preset", "ultrafast", "-crf", "28",
       "-vf", "scale=trunc(iw/2)*2:trunc(ih/2)*2", "-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart"},
      "out.mp4", work_root, tools.transcode_limit, "ffmpeg");
}

}  // namespace sivo::files
