#include "media/music/shots/continuity_frame.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/text.h"
#include "core/time.h"
#include "media/ops/media_files.h"
#include "media/ops/media_tool.h"
#include "media/ops/video_tools.h"

namespace sivo::media::music {

namespace fs = std::filesystem;

double continuity_seek_seconds(double fps, double probed_duration, double planned_duration) {
  const double rate = std::isfinite(fps) ? std::max(fps, 1.0) : 1.0;
  const double frame = 1.0 / rate;
  const double upper = std::max(std::isfinite(probed_duration) ? probed_duration : 0.0, frame);
  const double planned = std::isfinite(planned_duration) ? planned_duration : upper;
  return std::max(std::clamp(planned, frame, upper) - frame, 0.0);
}

Result<fs::path> extract_shot_continuity_frame(const std::string& clip_reference, double planned_duration,
                                               const MediaFolderRoots& roots, const Env& env,
                                               const std::shared_ptr<CancelToken>& cancel,
                                               ContinuityFrameWait wait) {
  // Only a clip inside the media folders (the project's clips among them) is read.
  const auto clip = resolve_media_file_path(clip_reference, roots);
  if (!clip) return fail(fmt::format("Previous clip '{}' was not found", clip_reference));
  // A clip still being written settles first; the probe goes on either way.
  (void)wait_for_file_to_settle(*clip, wait.poll, wait.limit, 2, SystemClock::instance());
  // A playlist or concat list would make ffmpeg open other files: only plain video containers.
  const auto container = probe_media_container(*clip, env);
  if (!container) return fail(container.error().message);
  if (!is_plain_video_container(container->first))
    return fail(
        fmt::format("Previous clip '{}' is not a plain video file ({})", clip->string(), container->first));
  const auto probe = probe_media_with_ffprobe(*clip, env);
  if (!probe) return fail(probe.error().message);
  const double seek = continuity_seek_seconds(probe->fps, probe->duration_seconds, planned_duration);
  auto folder = ensure_media_output_dir(roots);
  if (!folder) return fail("Could not create media output directory: " + folder.error().message);
  const fs::path output = *folder / make_unique_file_name("sivo_video_continuity_exact", "png");
  auto run = run_ffmpeg(
      {"-y", "-hide_banner", "-loglevel", "error", "-ss", fmt::format("{:.6f}", seek), "-protocol_whitelist",
       "file,pipe", "-i", clip->string(), "-frames:v", "1", "-q:v", "2", output.string()},
      std::chrono::seconds(300), cancel, env);
  std::error_code ec;
  if (run && run->success && fs::is_regular_file(output, ec)) return output;
  const std::string why =
      text::utf8_prefix_chars(run ? describe_media_tool_error(*run) : run.error().message, 500);
  fs::remove(output, ec);
  return fail(fmt::format("Could not extract the continuity frame at {:.3f}s from '{}': {}", seek,
                          clip->string(), why));
}

}  // namespace sivo::media::music
