#include <fmt/format.h>

#include "core/log.h"
#include "media/image/image_plan.h"
#include "media/image/media_state.h"
#include "media/image/native_txt2img.h"
#include "media/image/prompt_rules.h"
#include "media/ops/media_files.h"
#include "media/ops/video_tools.h"
#include "media/video/video_engines.h"
#include "media/video/video_request.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::media {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

std::optional<fs::path> resolved_frame(const std::optional<std::string>& reference,
                                       const MediaFolderRoots& roots) {
  if (!reference) return std::nullopt;
  return resolve_media_file_path(*reference, roots);
}

}  // namespace

asio::awaitable<Result<json>> render_keyframe_motion_video(server::AppState& state, const json& request,
                                                           const std::string& prompt) {
  const ImagePlan plan = resolve_image_plan(request, "sivo_kf");
  const MediaFolderRoots roots = media_roots(state);
  const std::optional<fs::path> first = resolved_frame(requested_first_frame(request), roots);
  const std::optional<fs::path> last = resolved_frame(requested_last_frame(request), roots);

  fs::path still;
  bool generated = false;
  if (first) {
    still = *first;
  } else {
    // The still is a picture like any other: it gets the studio and composition clauses the image
    // models follow for the plan's family.
    const std::string still_prompt =
        apply_product_shot_prompt_rules(prompt, normalize_sdxl_model_mode(plan.model_mode), false);
    NativeOutcome made = co_await run_native_txt2img(state, plan, still_prompt);
    if (std::holds_alternative<RuntimeUnavailable>(made))
      co_return fail("native sd-server is not running, so no keyframe can be made");
    if (auto* error = std::get_if<std::string>(&made)) co_return fail(*error);
    const json& result = std::get<json>(made);
    const auto path = result.is_object() ? result.find("path") : result.end();
    if (path == result.end() || !path->is_string()) co_return fail("keyframe generation returned no path");
    still = path->get<std::string>();
    generated = true;
  }

  const KeyframeTiming t = keyframe_motion_timing(request, plan.native.width, plan.native.height);
  const LayeredEnv env = media_env(state);
  auto folder = co_await server::run_blocking_work(state, [&] { return ensure_media_output_dir(roots); });
  if (!folder) co_return fail("Could not create media output directory: " + folder.error().message);
  const fs::path output = *folder / make_unique_file_name("sivo_kfvideo", "mp4");
  const std::string seconds = shortest_decimal(t.seconds);

  std::vector<std::string> args;
  if (!last) {
    const std::string filter = fmt::format(
        "scale={0}:{1},zoompan=z='min(1+{2}*on/{3},1.18)':d={4}:x='iw/2-(iw/zoom/2)+((iw-iw/"
        "zoom)*0.18)*sin(on/"
        "{3}*3.14159)':y='ih/2-(ih/zoom/2)+((ih-ih/zoom)*0.10)*cos(on/{3}*3.14159)':s={5}x{6}:fps={7},eq="
        "contrast=1.035:saturation=1.045,format=yuv420p",
        t.width * 2, t.height * 2, shortest_decimal(t.zoom_step), t.zoom_denominator, t.frames, t.width,
        t.height, t.fps);
    args = {"-y",   "-loop", "1",       "-i",       "",        "-t",        seconds,      "-vf",
            filter, "-c:v",  "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart", output.string()};
  } else {
    const auto [fade, offset] = keyframe_crossfade(t.seconds, t.fps);
    const std::string filter = fmt::format(
        "[0:v]scale={0}:{1}:force_original_aspect_ratio=increase,crop={0}:{1},setsar=1,format=rgba[v0];[1:v]"
        "scale="
        "{0}:{1}:force_original_aspect_ratio=increase,crop={0}:{1},setsar=1,format=rgba[v1];[v0][v1]xfade="
        "transition=fade:duration={2:.3f}:offset={3:.3f},format=yuv420p[v]",
        t.width, t.height, fade, offset);
    args = {"-y",
            "-loop",
            "1",
            "-t",
            seconds,
            "-i",
            "",
            "-loop",
            "1",
            "-t",
            seconds,
            "-i",
            last->string(),
            "-filter_complex",
            filter,
            "-map",
            "[v]",
            "-r",
            std::to_string(t.fps),
            "-t",
            seconds,
            "-c:v",
            "libx264",
            "-pix_fmt",
            "yuv420p",
            "-movflags",
            "+faststart",
            output.string()};
  }
  // The still is a file inside the media folders; it is read as a file and nothing else.
  for (std::string& a : args)
    if (a.empty()) a = still.string();
  // Each input may be read by file only (an input option holds for the input after it).
  std::vector<std::string> whitelisted;
  for (std::string& a : args) {
    if (a == "-i") {
      whitelisted.push_back("-protocol_whitelist");
      whitelisted.push_back("file,pipe");
    }
    whitelisted.push_back(std::move(a));
  }
  const auto started = std::chrono::steady_clock::now();
  auto run = co_await server::run_blocking_work(
      state, [&] { return run_ffmpeg(whitelisted, std::chrono::seconds(900), nullptr, env); });
  log::out(fmt::format(
      "[Sivo] keyframe motion: ffmpeg ran {} ms for {}x{}, {} frames",
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count(),
      t.width, t.height, t.frames));
  if (!run) co_return fail("ffmpeg keyframe-motion failed: " + run.error().message);
  if (!run->success)
    co_return fail("ffmpeg keyframe-motion failed: " +
                   join_first_lines(describe_media_tool_error(*run), 1000));

  json config{
      {"fps", t.fps},
      {"width", t.width},
      {"height", t.height},
      {"mode", "sd_keyframe_motion"},
      {"uses_image_model", generated},
      {"true_neural_video_model", false},
      {"photo_motion_only", true},
      {"first_frame_path", still.string()},
      {"last_frame_path", last ? json(last->string()) : json(nullptr)},
      {"start_end_frame_conditioning", last.has_value()},
      {"note", last ? "6GB-friendly local video: first+last frames are honored with a local start/end-frame "
                      "motion pass; not a full neural FLF2V model"
                    : "6GB-friendly local video: one SD keyframe animated with motion; not a full neural "
                      "video model"}};
  co_return json{{"status", "done"},
                 {"engine", "sd_keyframe_motion"},
                 {"path", output.string()},
                 {"url", std::string(kMediaOutputsUrlPrefix) + output.filename().string()},
                 {"config", std::move(config)}};
}

}  // namespace sivo::media
