#include "media/music/shots/director_identity.h"

#include <fmt/format.h>

#include "core/text.h"
#include "media/ops/media_files.h"
#include "media/ops/video_gates.h"
#include "media/ops/video_tools.h"

namespace sivo::media::music {

namespace fs = std::filesystem;

Result<nlohmann::json> preflight_director_frame_identity(const std::string& frame,
                                                         const std::vector<std::string>& references,
                                                         const fs::path& scratch_dir,
                                                         const MediaFolderRoots& roots, const Env& env,
                                                         const std::shared_ptr<CancelToken>& cancel) {
  // The frame is read only from inside the media folders.
  const auto image = resolve_media_file_path(frame, roots);
  if (!image)
    return fail(
        fmt::format("Could not prepare director-frame identity probe: '{}' is not an image inside Sivo media "
                    "storage",
                    frame));
  // "-xerror": a still that does not decode would otherwise be retried in its loop until the time
  // limit; it fails at once with the decoder's words.
  const fs::path probe = scratch_dir / make_unique_file_name("sivo-director-identity", "mp4");
  auto run = run_ffmpeg({"-hide_banner",
                         "-loglevel",
                         "error",
                         "-xerror",
                         "-y",
                         "-loop",
                         "1",
                         "-protocol_whitelist",
                         "file,pipe",
                         "-i",
                         image->string(),
                         "-t",
                         "1",
                         "-r",
                         "8",
                         "-c:v",
                         "libx264",
                         "-crf",
                         "8",
                         "-pix_fmt",
                         "yuv420p",
                         probe.string()},
                        std::chrono::seconds(300), cancel, env);
  std::error_code ec;
  if (!run || !run->success || !fs::is_regular_file(probe, ec)) {
    const std::string why = run ? describe_media_tool_error(*run) : run.error().message;
    return fail("Could not prepare director-frame identity probe: " + text::utf8_prefix_chars(why, 500));
  }
  auto report = run_identity_quality_gate(probe, references, roots, cancel, env);
  fs::remove(probe, ec);
  if (!report) return fail("Director frame failed identity preflight: " + report.error().message);
  return std::move(*report);
}

}  // namespace sivo::media::music
