#include "media/music/gates/boundary_gate.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

#include "core/text.h"
#include "media/ops/media_tool.h"

namespace sivo::media::music {

using nlohmann::json;

std::optional<double> parse_ssim_all(std::string_view output) {
  const size_t at = output.find("All:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = output.substr(at + 4);
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
  size_t end = 0;
  while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end]))) ++end;
  std::string token(rest.substr(0, end));
  while (!token.empty() && (token.back() == ',' || token.back() == ';')) token.pop_back();
  if (token.empty()) return std::nullopt;
  char* stop = nullptr;
  const double value = std::strtod(token.c_str(), &stop);
  if (stop != token.c_str() + token.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::string boundary_ssim_filter(uint32_t width, uint32_t height) {
  return fmt::format(
      "[0:v]scale={}:{}:force_original_aspect_ratio=increase:flags=lanczos,crop={}:{},setsar=1,setpts=PTS-STARTPTS"
      "[previous];[1:v]trim=end_frame=1,setpts=PTS-STARTPTS,setsar=1[first];[previous][first]ssim",
      width, height, width, height);
}

Result<json> run_continuation_boundary_gate(const std::filesystem::path& previous_final_frame,
                                            const std::filesystem::path& clip, const Env& env) {
  auto probe = probe_media_with_ffprobe(clip, env);
  if (!probe) return std::unexpected(probe.error());
  if (probe->width == 0 || probe->height == 0)
    return fail("Continuation boundary gate could not determine the candidate canvas");
  // Only local files are read: neither input may name another protocol or a playlist of others.
  auto run = run_command_with_timeout(
      "ffmpeg",
      {"-hide_banner", "-loglevel", "info", "-protocol_whitelist", "file,pipe", "-loop", "1", "-i",
       previous_final_frame.string(), "-protocol_whitelist", "file,pipe", "-i", clip.string(), "-filter_complex",
       boundary_ssim_filter(probe->width, probe->height), "-frames:v", "1", "-f", "null", "-"},
      std::chrono::seconds(60), env);
  if (!run) return std::unexpected(run.error());
  const std::string joined = run->out + "\n" + run->err;
  const std::optional<double> ssim = parse_ssim_all(joined);
  if (!ssim)
    return fail("Continuation boundary gate could not parse FFmpeg SSIM: " + text::utf8_prefix_chars(joined, 500));
  const bool ok = run->ok && *ssim >= kMinimumBoundarySsim;
  if (!ok)
    return fail(fmt::format(
        "Generated continuation visibly jumps at its boundary (SSIM {:.4f}, required {:.2f}). Keep the exact prior "
        "composition, colour, geometry and motion state; this take is rejected.",
        *ssim, kMinimumBoundarySsim));
  return json{{"ok", true},
              {"ssim", *ssim},
              {"minimum_ssim", kMinimumBoundarySsim},
              {"previous_final_frame", previous_final_frame.string()},
              {"candidate_video", clip.string()},
              {"policy",
               "first decoded frame must preserve the previous accepted final frame after the renderer's exact "
               "aspect-fill crop"}};
}

}  // namespace sivo::media::music
