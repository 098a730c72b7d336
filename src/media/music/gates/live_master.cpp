#include "media/music/gates/live_master.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

#include "core/confined_path.h"
#include "core/log.h"
#include "core/text.h"
#include "media/ops/media_tool.h"

namespace sivo::media::music {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNeedsFootage = "The live master needs accepted footage and the source song";
constexpr std::string_view kSegmentUnavailable = "An accepted live-master segment is unavailable";

struct Segment {
  fs::path path;
  double duration = 0;
};

}  // namespace

std::string concat_list_line(const fs::path& path) {
  std::string out = "file '";
  for (const char c : path.string()) {
    if (c == '\\')
      out += '/';
    else if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'\n";
}

LiveMasterFiles live_master_files(const fs::path& project_dir) {
  const fs::path preview = project_dir / "preview";
  return {preview / "live-master.ffconcat", preview / "live-master.next.mp4", preview / "live-master.mp4"};
}

Result<json> build_live_master(const fs::path& project_dir, const json& edit_list, const fs::path& song,
                               const MediaFolderRoots& roots, const Env& env) {
  std::error_code ec;
  const std::optional<fs::path> song_file = resolve_media_file_path(song.string(), roots);
  if (!edit_list.is_array() || edit_list.empty() || !song_file) return fail(std::string(kNeedsFootage));
  const LiveMasterFiles files = live_master_files(project_dir);
  fs::create_directories(files.active.parent_path(), ec);
  if (ec) return fail("Could not create live-master preview directory: " + ec.message());

  std::vector<Segment> segments;
  double total = 0;
  std::string manifest = "ffconcat version 1.0\n";
  for (const json& entry : edit_list) {
    const auto path = entry.is_object() ? entry.find("path") : entry.end();
    if (path == entry.end() || !path->is_string()) return fail(std::string(kSegmentUnavailable));
    const std::optional<fs::path> file = resolve_media_file_path(path->get<std::string>(), roots);
    if (!file) return fail(std::string(kSegmentUnavailable));
    const double d = std::max(entry.contains("duration") && entry["duration"].is_number()
                                  ? entry["duration"].get<double>()
                                  : 0.0,
                              0.0);
    manifest += concat_list_line(*file);
    if (d > 0) manifest += fmt::format("outpoint {:.6f}\n", d);
    total += d;
    segments.push_back({*file, d});
  }
  // A fresh private file renamed into place: a link planted at the name is replaced, never followed.
  if (auto written =
          write_confined_file(files.manifest.parent_path(), files.manifest.filename().string(), manifest);
      !written)
    return fail("Could not write live-master manifest: " + written.error().message);

  // Clips of one size are copied; otherwise every clip is fitted to the first one's canvas, since a
  // copied stream that changes size mid-file plays wrong or not at all.
  std::optional<std::pair<uint32_t, uint32_t>> canvas;
  bool one_size = true;
  for (const Segment& segment : segments) {
    // A segment ffprobe cannot read would be skipped by the concat reader, and the master would
    // silently lose a shot.
    auto probe = probe_media_with_ffprobe(segment.path, env);
    if (!probe) return fail("Could not publish the growing live master: " + probe.error().message);
    if (probe->width == 0 || probe->height == 0)
      return fail("Could not publish the growing live master: " + segment.path.string() + " has no picture");
    const std::pair<uint32_t, uint32_t> size{probe->width, probe->height};
    if (!canvas)
      canvas = size;
    else if (size != *canvas)
      one_size = false;
  }
  std::vector<std::string> video_codec{"-c:v", "copy"};
  if (!one_size) {
    const uint32_t w = canvas ? (canvas->first + 1) / 2 * 2 : 320, h = canvas ? (canvas->second + 1) / 2 * 2 : 180;
    video_codec = {"-vf",
                   fmt::format("scale={}:{}:force_original_aspect_ratio=increase:flags=lanczos,crop={}:{},setsar=1,"
                               "format=yuv420p",
                               w, h, w, h),
                   "-c:v", "libx264", "-preset", "veryfast", "-crf", "20"};
  }
  std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-y", "-f", "concat", "-safe", "0",
                                "-protocol_whitelist", "file,pipe", "-i", files.manifest.string(),
                                "-protocol_whitelist", "file,pipe", "-i", song_file->string(), "-map", "0:v:0",
                                "-map", "1:a:0", "-t", fmt::format("{:.6f}", total > 0.05 ? total : 0.05)};
  args.insert(args.end(), video_codec.begin(), video_codec.end());
  for (const char* arg : {"-c:a", "aac", "-b:a", "192k", "-shortest", "-movflags", "+faststart"}) args.emplace_back(arg);
  args.push_back(files.next.string());
  auto run = run_command_with_timeout("ffmpeg", args, std::chrono::seconds(180), env);
  if (!run) return std::unexpected(run.error());
  if (!run->ok || !fs::is_regular_file(files.next, ec))
    return fail("Could not publish the growing live master: " + text::utf8_prefix_chars(run->err, 800));
  fs::remove(files.active, ec);
  fs::rename(files.next, files.active, ec);
  if (ec) return fail("Could not activate the growing live master: " + ec.message());
  return json{{"path", files.active.string()},
              {"project_path", files.active.string()},
              {"duration", total},
              {"continuous", true},
              {"song_locked", true}};
}

void record_live_master(json& record, const Result<json>& outcome) {
  if (outcome) {
    record["live_preview"] = *outcome;
    return;
  }
  log::err(fmt::format("[MusicVideo] live-master preview update failed: {}", outcome.error().message));
  record["live_preview_error"] = outcome.error().message;
}

}  // namespace sivo::media::music
