#include <fmt/format.h>

#include <cmath>
#include <fstream>
#include <numbers>

#include "core/base64.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "media/image/image_plan.h"
#include "media/image/media_state.h"
#include "media/image/native_txt2img.h"
#include "media/ops/media_files.h"
#include "media/ops/media_tool.h"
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

constexpr std::string_view kNote =
    "Low-memory local video made from multiple identity-locked native Stable Diffusion img2img anchors; no "
    "separate video model and no cloud";

struct MiniSdPlan {
  ImagePlan image;
  bool phone = false;
  uint32_t width = 0, height = 0;
  double seconds = 2.5;
  uint32_t fps = 8;
  uint32_t anchors = 4;
  double denoise = 0.24;
  uint32_t steps = 8;
  std::optional<fs::path> first, last;
};

uint32_t rounded(double v) { return static_cast<uint32_t>(std::clamp(std::round(v), 0.0, 4294967295.0)); }

uint64_t fnv1a(std::string_view text) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

MiniSdPlan mini_sd_plan(const json& request, const std::string& prompt, const MediaFolderRoots& roots) {
  MiniSdPlan p;
  p.image = resolve_image_plan(request, "sivo_mini_sd_anchor");
  std::string device;
  if (auto d = request.find("device_profile"); d != request.end() && d->is_string())
    device = d->get<std::string>();
  p.phone = p.image.native.device_profile == "phone" || text::ascii_lower(device) == "phone";
  const uint32_t max_px = std::clamp<uint32_t>(
      rounded(request_number(request, {"mini_sd_max_px", "max_long_edge"}).value_or(p.phone ? 384 : 512)),
      256, 512);
  auto side = [](std::optional<double> v, uint32_t fallback) {
    uint32_t s = v ? std::clamp<uint32_t>(rounded(*v), 64, 16384) : fallback;
    return s < 65 ? 64u : s;
  };
  uint32_t w = side(request_number(request, {"width", "target_width"}), p.image.native.width);
  uint32_t h = side(request_number(request, {"height", "target_height"}), p.image.native.height);
  const double scale = std::min(1.0, static_cast<double>(max_px) / std::max({w, h, 1u}));
  auto scaled = [scale](uint32_t v) {
    uint32_t s = rounded(v * scale);
    if (s < 65) s = 64;
    return s - (s % 2);
  };
  p.width = scaled(w);
  p.height = scaled(h);
  p.image.native.width = p.width;
  p.image.native.height = p.height;
  p.seconds = std::clamp(
      request_number(request, {"seconds", "duration_seconds", "target_duration_seconds", "clip_sec"})
          .value_or(p.phone ? 2.0 : 2.5),
      1.0, p.phone ? 4.0 : 6.0);
  p.fps = std::clamp<uint32_t>(rounded(request_number(request, {"fps", "frame_rate"}).value_or(8)), 6, 12);
  if (auto n = request_number(request, {"mini_sd_anchor_count", "anchor_count"})) {
    const uint32_t a = rounded(*n);
    p.anchors = a < 4 ? 3 : std::min<uint32_t>(a, 6);
  } else {
    p.anchors = (p.phone || p.seconds <= 1.5) ? 3 : p.seconds <= 2.75 ? 4 : 5;
  }
  p.denoise =
      std::clamp(request_number(request, {"mini_sd_denoise", "anchor_denoise"}).value_or(0.24), 0.12, 0.38);
  if (auto s = request_number(request, {"seed"}))
    p.image.native.seed =
        std::isnan(*s) ? 0 : static_cast<int64_t>(std::clamp(std::trunc(*s), -9.2e18, 9.2e18));
  else
    p.image.native.seed = static_cast<int64_t>(fnv1a(prompt) % 2000000000ull) + 1;
  if (auto s = request_number(request, {"mini_sd_steps", "anchor_steps"})) {
    const uint32_t v = rounded(*s);
    p.steps = v < 5 ? 4 : std::min<uint32_t>(v, 12);
  } else {
    p.steps = p.phone ? 6 : 8;
  }
  p.image.native.steps = p.steps;
  std::string tier;
  for (const char* key : {"quality_tier", "quality"})
    if (auto t = request.find(key); t != request.end() && t->is_string()) {
      tier = text::ascii_lower(text::trim(t->get<std::string>()));
      break;
    }
  p.image.native.quality_tier = (tier == "flash" || tier == "draft" || tier == "fast") ? "draft" : "quality";
  if (p.phone) p.image.native.device_profile = "phone";
  const std::string drift =
      "identity drift, redesign, duplicate subject, duplicate limbs, deformed anatomy, flicker, cropped "
      "subject, "
      "close-up, camera zoom, camera pan, camera change, composition shift, subject out of frame, missing "
      "character, "
      "blown highlights, overexposure, text, watermark";
  p.image.negative_prompt =
      text::trim(p.image.negative_prompt).empty() ? drift : p.image.negative_prompt + ", " + drift;
  if (auto f = requested_first_frame(request)) p.first = resolve_media_file_path(*f, roots);
  if (auto l = requested_last_frame(request)) p.last = resolve_media_file_path(*l, roots);
  return p;
}

std::string anchor_name(std::string_view stem, uint32_t k) { return fmt::format("{}_{:03}.png", stem, k); }

Result<fs::path> rendered_path(NativeOutcome made, const std::string& nothing, const std::string& no_path) {
  if (std::holds_alternative<RuntimeUnavailable>(made))
    return std::unexpected(
        Error{"native sd-server is not running, so mini-SD video cannot synthesise frames"});
  if (auto* error = std::get_if<std::string>(&made)) return std::unexpected(Error{*error});
  const json& result = std::get<json>(made);
  if (!result.is_object()) return std::unexpected(Error{nothing});
  auto path = result.find("path");
  if (path == result.end() || !path->is_string()) return std::unexpected(Error{no_path});
  return fs::path(path->get<std::string>());
}

// The finished clip's checks, then its result: what it is made of and how its stills were joined.
asio::awaitable<Result<json>> finish_mini_sd(server::AppState& state, const MiniSdPlan& p, const fs::path& source,
                                             const fs::path& output, std::string interpolation,
                                             const LayeredEnv& env) {
  const uint32_t n = p.anchors;
  auto checked = co_await server::run_blocking_work(state, [&]() -> Result<MediaGeometry> {
    if (auto problem = validate_video_frames(output, env)) return std::unexpected(Error{*problem});
    return probe_media_with_ffprobe(output, env);
  });
  if (!checked) co_return std::unexpected(checked.error());
  const uint32_t frame_count =
      static_cast<uint32_t>(std::max<long>(1, std::lround(checked->duration_seconds * checked->fps)));
  json config{{"seconds", p.seconds},
              {"fps", p.fps},
              {"width", checked->width},
              {"height", checked->height},
              {"frame_count", frame_count},
              {"anchor_count", n},
              {"anchor_steps", p.steps},
              {"anchor_denoise", p.denoise},
              {"seed", p.image.native.seed ? json(*p.image.native.seed) : json(nullptr)},
              {"mode", "mini_sd_frame_synthesis"},
              {"conditioning", "first_frame_identity_lock"},
              {"camera_policy", "fixed_frame"},
              {"uses_image_model", true},
              {"true_neural_video_model", false},
              {"photo_motion_only", false},
              {"interpolation", interpolation},
              {"first_frame_path", source.string()},
              {"last_frame_path", p.last ? json(p.last->string()) : json(nullptr)},
              {"explicit_first_frame", p.first.has_value()},
              {"explicit_last_frame", p.last.has_value()},
              {"note", kNote}};
  co_return json{{"status", "done"},
                 {"engine", "mini_sd_video"},
                 {"path", output.string()},
                 {"url", std::string(kMediaOutputsUrlPrefix) + output.filename().string()},
                 {"config", std::move(config)}};
}

asio::awaitable<Result<json>> render_mini_sd(server::AppState& state, const MiniSdPlan& p,
                                             const json& request, const std::string& raw_prompt,
                                             const fs::path& scratch, const fs::path& output) {
  const LayeredEnv env = media_env(state);
  const std::string prompt(text::trim(raw_prompt));
  const uint32_t n = p.anchors;
  auto normalise = [&](const fs::path& in, const fs::path& out, double zoom, double x,
                       double y) -> asio::awaitable<Result<void>> {
    AnchorRequest a{in, out, p.width, p.height, zoom, x, y};
    co_return co_await server::run_blocking_work(state, [&] { return prepare_mini_sd_anchor(a, env); });
  };
  fs::path source;
  if (p.first) {
    source = *p.first;
  } else {
    auto made =
        rendered_path(co_await run_native_txt2img(
                          state, p.image,
                          prompt + ". Hero animation keyframe, one clear subject, coherent environment, "
                                   "production concept art, no text"),
                      "Mini-SD first keyframe generation returned nothing",
                      "Mini-SD first keyframe generation returned no path");
    if (!made) co_return std::unexpected(made.error());
    source = *made;
  }
  const fs::path anchor0 = scratch / anchor_name("anchor", 0);
  if (auto ok = co_await normalise(source, anchor0, 1.0, 0.5, 0.5); !ok)
    co_return std::unexpected(ok.error());
  std::string motion;
  for (const char* key : {"motion_directive", "motion"})
    if (auto m = request.find(key); m != request.end()) {
      if (m->is_string()) motion = std::string(text::trim(m->get<std::string>()));
      break;
    }
  if (motion.empty()) motion = "subtle natural subject and environmental motion";
  const uint32_t end = p.last ? n - 1 : n;
  for (uint32_t k = 1; k < end; ++k) {
    const double a = static_cast<double>(k) / std::max<uint32_t>(n - 1, 1);
    const double zoom = 1.003 + 0.003 * a;
    const double x = std::clamp(0.5 + 0.035 * std::sin(2 * std::numbers::pi * a), 0.46, 0.54);
    const double y = std::clamp(0.5 + 0.025 * std::cos(std::numbers::pi * a), 0.47, 0.53);
    const fs::path warped = scratch / anchor_name("warped", k);
    if (auto ok = co_await normalise(anchor0, warped, zoom, x, y); !ok) co_return std::unexpected(ok.error());
    auto bytes = co_await server::run_blocking_work(state, [&] { return read_whole_file(warped); });
    if (!bytes)
      co_return std::unexpected(
          Error{"Could not read mini-SD warped anchor: the file did not read to its end"});
    NativeInit init;
    init.image_base64 = base64_encode(*bytes);
    init.strength = p.denoise;
    const std::string anchor_prompt = fmt::format(
        "{}. Coherent animation keyframe {} of {}, motion phase {:.0f} percent. Motion: {}. This is the "
        "exact same "
        "fixed shot and canvas as the reference frame. Keep every subject visible in the same part of the "
        "frame; "
        "preserve both characters, their identity, face, body, clothing, silhouette, colours, scale, "
        "background, "
        "lighting, lens, camera position and framing. No crop, zoom, pan or camera change. Change only a "
        "small "
        "physically plausible pose detail and subtle environmental motion. crisp production frame, balanced "
        "exposure, no text",
        prompt, k, n, a * 100, motion);
    auto made = rendered_path(co_await run_native_render(state, p.image, anchor_prompt, std::move(init)),
                              fmt::format("Mini-SD anchor {} generation returned nothing", k),
                              fmt::format("Mini-SD anchor {} generation returned no path", k));
    if (!made) co_return std::unexpected(made.error());
    if (auto ok = co_await normalise(*made, scratch / anchor_name("anchor", k), 1.0, 0.5, 0.5); !ok)
      co_return std::unexpected(ok.error());
    if (*made != source)
      co_await server::run_blocking_work(state, [&] {
        std::error_code ec;
        return fs::remove(*made, ec);
      });
  }
  if (p.last)
    if (auto ok = co_await normalise(*p.last, scratch / anchor_name("anchor", n - 1), 1.0, 0.5, 0.5); !ok)
      co_return std::unexpected(ok.error());

  // A phone's stills crossfade into each other; when that fails, and on every other device, they
  // become motion by interpolation, a blend when that fails.
  if (p.phone) {
    const double segment = std::max(p.seconds / std::max<uint32_t>(n - 1, 1), 0.1);
    std::vector<std::string> args{"-y", "-hide_banner", "-loglevel", "error"};
    for (uint32_t j = 0; j < n; ++j)
      args.insert(args.end(), {"-loop", "1", "-t", fmt::format("{:.3f}", p.seconds), "-i",
                               (scratch / anchor_name("anchor", j)).string()});
    args.insert(args.end(), {"-filter_complex", mini_sd_crossfade_graph(n, segment, p.fps), "-map", "[out]", "-t",
                             fmt::format("{:.3f}", p.seconds), "-an", "-c:v", "libx264", "-preset", "medium",
                             "-crf", "18", "-pix_fmt", "yuv420p", "-movflags", "+faststart", output.string()});
    const bool faded = co_await server::run_blocking_work(state, [&] {
      auto run = run_ffmpeg(args, std::chrono::seconds(900), nullptr, env);
      if (run && run->success) return true;
      std::error_code ec;
      fs::remove(output, ec);
      return false;
    });
    if (faded) co_return co_await finish_mini_sd(state, p, source, output, "sd_img2img_anchors_crossfade", env);
  }
  const double rate = std::max((n - 1) / std::max(p.seconds, 0.1), 0.5);
  const fs::path held = scratch / anchor_name("anchor", n);
  struct Encoded {
    std::optional<std::string> error;
    std::string interpolation;
  };
  Encoded encoded = co_await server::run_blocking_work(state, [&]() -> Encoded {
    std::error_code ec;
    fs::copy_file(scratch / anchor_name("anchor", n - 1), held, fs::copy_options::overwrite_existing, ec);
    if (ec)
      return {fmt::format("Could not hold the final mini-SD anchor '{}' for encoding: {}", held.string(),
                          ec.message()),
              ""};
    const std::string tail = ",eq=contrast=1.025:saturation=1.035,format=yuv420p";
    const std::string filter =
        p.phone ? fmt::format("minterpolate=fps={}:mi_mode=blend{}", p.fps, tail)
                : fmt::format("minterpolate=fps={}:mi_mode=mci:mc_mode=aobmc:me_mode=bidir:vsbmc=1{}", p.fps,
                              tail);
    const fs::path pattern = scratch / "anchor_%03d.png";
    auto first_run = encode_image_sequence(pattern, output, rate, p.seconds, filter, env);
    Encoded out;
    if (first_run && first_run->success) {
      out.interpolation = p.phone ? "sd_img2img_anchors_blended" : "sd_img2img_anchors_motion_compensated";
    } else if (!first_run && first_run.error().message != kMediaToolTimedOut) {
      out.error = "Could not launch ffmpeg for mini-SD video: " + first_run.error().message;
    } else {
      auto second =
          encode_image_sequence(pattern, output, rate, p.seconds,
                                fmt::format("fps={},tblend=all_mode=average,format=yuv420p", p.fps), env);
      if (!second) {
        out.error = "Could not relaunch ffmpeg for mini-SD video: " + second.error().message;
      } else if (second->success) {
        out.interpolation = "sd_img2img_anchors_compatibility_blend";
      } else {
        const std::string one = first_run ? last_lines_first(describe_media_tool_error(*first_run), 4)
                                          : first_run.error().message;
        out.error =
            fmt::format("Could not encode mini-SD video (motion interpolation: {}; compatibility encode: {})",
                        one, last_lines_first(describe_media_tool_error(*second), 4));
      }
    }
    fs::remove(held, ec);
    return out;
  });
  if (encoded.error) co_return std::unexpected(Error{*encoded.error});
  co_return co_await finish_mini_sd(state, p, source, output, encoded.interpolation, env);
}

}  // namespace

std::string mini_sd_crossfade_graph(uint32_t anchors, double segment, uint32_t fps) {
  std::vector<std::string> parts;
  for (uint32_t j = 0; j < anchors; ++j) parts.push_back(fmt::format("[{0}:v]setsar=1,format=rgba[v{0}]", j));
  std::string previous = "v0";
  for (uint32_t j = 1; j < anchors; ++j) {
    parts.push_back(fmt::format("[{}][v{}]xfade=transition=fade:duration={:.6f}:offset={:.6f}[xf{}]", previous, j,
                                segment, (j - 1) * segment, j));
    previous = fmt::format("xf{}", j);
  }
  parts.push_back(fmt::format("[{}]fps={},eq=contrast=1.025:saturation=1.035,format=yuv420p[out]", previous, fps));
  return fmt::format("{}", fmt::join(parts, ";"));
}

std::string last_lines_first(std::string_view text, size_t count) {
  std::vector<std::string_view> lines;
  for (std::string_view line : text::split_lines(text))
    if (!text::trim(line).empty()) lines.push_back(text::trim(line));
  std::vector<std::string_view> kept;
  for (size_t i = lines.size(); i > 0 && kept.size() < count; --i) kept.push_back(lines[i - 1]);
  return fmt::format("{}", fmt::join(kept, " | "));
}

asio::awaitable<Result<json>> run_mini_sd_video(server::AppState& state, const json& request,
                                                const std::string& prompt) {
  const uint16_t port = media_state(state).runtime.port();
  const bool up = co_await server::run_blocking_work(
      state, [port] { return probe_media_runtime_port(port, std::chrono::milliseconds(2000)); });
  if (!state.http_client || !up)
    co_return fail("native sd-server is not running, so mini-SD video cannot synthesise frames");
  const MediaFolderRoots roots = media_roots(state);
  const MiniSdPlan plan = mini_sd_plan(request, prompt, roots);
  // The job's own folder, so no other user can plant or read its predictable anchor names.
  auto scratch = co_await server::run_blocking_work(
      state, [&] { return make_media_scratch_dir(state, "sivo-mini-sd-video-"); });
  if (!scratch) co_return fail("Could not create mini-SD scratch directory: " + scratch.error().message);
  auto folder = co_await server::run_blocking_work(state, [&] { return ensure_media_output_dir(roots); });
  if (!folder) co_return fail("Could not create media output directory: " + folder.error().message);
  const fs::path output = *folder / make_unique_file_name("sivo_mini_sd_video", "mp4");
  Result<json> made = co_await render_mini_sd(state, plan, request, prompt, *scratch, output);
  co_await server::run_blocking_work(state, [&] {
    std::error_code ec;
    fs::remove_all(*scratch, ec);
    if (!made) fs::remove(output, ec);
    return 0;
  });
  co_return made;
}

}  // namespace sivo::media
