#include <fmt/format.h>

#include <algorithm>

#include "media/image/media_state.h"
#include "media/ops/media_files.h"
#include "media/ops/media_tool.h"
#include "media/ops/video_tools.h"
#include "media/video/video_engines.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::media {

namespace fs = std::filesystem;

boost::asio::awaitable<Result<std::string>> extract_video_continuity_frame(
    server::AppState& state, const std::string& clip_reference) {
  const MediaFolderRoots roots = media_roots(state);
  const LayeredEnv env = media_env(state);
  co_return co_await server::run_blocking_work(state, [&]() -> Result<std::string> {
    // Only a clip inside the media folders is read.
    const auto clip = resolve_media_file_path(clip_reference, roots);
    if (!clip) return std::unexpected(Error{fmt::format("Previous clip '{}' was not found", clip_reference)});
    auto folder = ensure_media_output_dir(roots);
    if (!folder)
      return std::unexpected(Error{"Could not create media output directory: " + folder.error().message});
    const auto probe = probe_media_with_ffprobe(*clip, env);
    const double duration = probe ? probe->duration_seconds : 0;
    const double base = std::clamp(2.0 / std::max(duration, 1.0), 0.06, 0.18);
    const double offsets[] = {std::min(3 * base, 0.28), std::min(2 * base, 0.2), base};
    std::error_code ec;
    auto made = make_media_scratch_dir(state, "sivo-continuity-");
    if (!made)
      return std::unexpected(
          Error{"Could not create a private folder for the continuity frame: " + made.error().message});
    const fs::path scratch = *made;
    std::vector<fs::path> grabbed;
    std::string last_error = "no frame was decoded";
    for (size_t i = 0; i < std::size(offsets); ++i) {
      const fs::path candidate = scratch / fmt::format("candidate_{}.png", i);
      auto run =
          run_ffmpeg({"-y", "-sseof", fmt::format("-{:.3f}", offsets[i]), "-protocol_whitelist", "file,pipe",
                      "-i", clip->string(), "-vframes", "1", "-q:v", "2", candidate.string()},
                     std::chrono::seconds(300), nullptr, env);
      if (run && run->success && fs::is_regular_file(candidate, ec)) {
        grabbed.push_back(candidate);
      } else {
        last_error = run ? std::string(describe_media_tool_error(*run)) : run.error().message;
      }
    }
    if (grabbed.empty()) {
      fs::remove_all(scratch, ec);
      return std::unexpected(Error{
          fmt::format("Could not extract a continuity frame from '{}': {}", clip->string(), last_error)});
    }
    // The grab nearest the clip's end is the one kept.
    const fs::path output = *folder / make_unique_file_name("sivo_video_continuity", "png");
    fs::rename(grabbed.back(), output, ec);
    // The private temporary root may lie on another file system than the outputs folder.
    if (ec == std::errc::cross_device_link &&
        fs::copy_file(grabbed.back(), output, fs::copy_options::none, ec))
      ec.clear();
    if (ec) {
      const std::string why = ec.message();
      fs::remove_all(scratch, ec);
      return std::unexpected(
          Error{fmt::format("Could not finalize continuity frame '{}': {}", grabbed.back().string(), why)});
    }
    fs::remove_all(scratch, ec);
    return output.string();
  });
}

}  // namespace sivo::media
