#include "media/ops/media_export.h"

#include <fmt/format.h>

#include <array>

#include "core/json_member.h"
#include "core/text.h"
#include "media/ops/media_tool.h"

namespace sivo::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The containers of plain media files as ffprobe names them: audio files and the plain video files.
bool is_plain_media_container(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kAudio = {"wav", "mp3", "ogg", "flac", "aac", "aiff", "caf"};
  for (std::string_view audio : kAudio)
    if (name == audio) return true;
  return is_plain_video_container(name);
}

int64_t integer_param(const json& params, const char* key, int64_t fallback) {
  const auto it = params.is_object() ? params.find(key) : params.end();
  return it != params.end() && it->is_number_integer() ? it->get<int64_t>() : fallback;
}

double number_param(const json& params, const char* key, double fallback) {
  const auto it = params.is_object() ? params.find(key) : params.end();
  return it != params.end() && it->is_number() ? it->get<double>() : fallback;
}

}  // namespace

std::optional<fs::path> resolve_media_reference_path(std::string_view reference, const MediaFolderRoots& roots,
                                                const Env& env) {
  const std::string ref(text::trim(reference));
  if (ref.empty()) return std::nullopt;
  std::optional<fs::path> found = resolve_media_file_path(ref, roots);
  if (!found && ref.find('/') == std::string::npos)
    for (std::string_view prefix : {kUploadsUrlPrefix, kMediaOutputsUrlPrefix})
      if ((found = resolve_media_file_path(std::string(prefix) + ref, roots))) break;
  if (!found) return std::nullopt;
  auto container = probe_media_container(*found, env);
  if (!container || !is_plain_media_container(container->first)) return std::nullopt;
  return found;
}

Result<MediaExportPlan> read_media_export_request(const json& body, const MediaFolderRoots& roots, const Env& env) {
  MediaExportPlan plan;
  if (auto tracks = body.is_object() ? body.find("tracks") : body.end(); tracks != body.end() && tracks->is_array())
    for (const json& track : *tracks) {
      if (!track.is_object()) continue;
      if (auto mute = track.find("mute"); mute != track.end() && mute->is_boolean() && mute->get<bool>()) continue;
      const auto clips = track.find("clips");
      if (clips == track.end() || !clips->is_array()) continue;
      for (const json& clip : *clips)
        if (auto url = text_member(clip, "url"))
          if (auto path = resolve_media_reference_path(*url, roots, env)) plan.inputs.push_back(*path);
    }
  if (plan.inputs.empty()) {
    std::optional<std::string> single = text_member(body, "audio_url");
    if (!single) single = text_member(body, "input_path");
    if (single)
      if (auto path = resolve_media_reference_path(*single, roots, env)) plan.inputs.push_back(*path);
  }
  if (plan.inputs.empty()) return std::unexpected(Error{"No valid local media inputs were found"});
  if (auto format = text_member(body, "output_format")) {
    const std::string lower = text::ascii_lower(text::trim(*format));
    bool plain = !lower.empty() && lower.size() <= 8;
    for (char c : lower) plain = plain && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
    if (!plain) return std::unexpected(Error{"output_format must be 1 to 8 letters or digits"});
    plan.format = lower;
  }
  if (auto video = text_member(body, "video_url"))
    if ((plan.video = resolve_media_reference_path(*video, roots, env))) plan.format = "mp4";
  return plan;
}

std::vector<std::string> media_export_arguments(const MediaExportPlan& plan, const fs::path& output) {
  std::vector<std::string> args;
  auto input = [&](const fs::path& path) {
    args.insert(args.end(), {"-protocol_whitelist", "file,pipe", "-i", path.string()});
  };
  if (plan.video) input(*plan.video);
  for (const fs::path& path : plan.inputs) input(path);
  const size_t first = plan.video ? 1 : 0;
  if (plan.inputs.size() > 1) {
    std::string filter;
    for (size_t k = 0; k < plan.inputs.size(); ++k) filter += fmt::format("[{}:a]", first + k);
    filter += fmt::format("amix=inputs={}:duration=longest[out]", plan.inputs.size());
    args.insert(args.end(), {"-filter_complex", filter});
    if (plan.video)
      args.insert(args.end(), {"-map", "0:v", "-map", "[out]", "-c:v", "copy", "-shortest"});
    else
      args.insert(args.end(), {"-map", "[out]"});
  } else if (plan.video) {
    args.insert(args.end(), {"-map", "0:v", "-map", "1:a", "-c:v", "copy", "-shortest"});
  }
  args.push_back(output.string());
  return args;
}

Result<std::string> audio_effect_filter(std::string_view effect, const json& params) {
  if (effect == "reverb") return std::string("aecho=0.8:0.88:60:0.4");
  if (effect == "delay") return std::string("aecho=0.8:0.72:120:0.3");
  if (effect == "chorus") return std::string("chorus=0.5:0.9:50|60|40:0.4|0.32|0.3:0.25|0.4|0.3:2|2.3|1.3");
  if (effect == "phaser") return std::string("aphaser=in_gain=0.9:out_gain=0.8:delay=3.0:decay=0.4:speed=0.5");
  if (effect == "distortion") return std::string("overdrive=gain=8:colour=40");
  if (effect == "compressor") return std::string("acompressor=threshold=-20dB:ratio=4:attack=5:release=50");
  if (effect == "filter") return fmt::format("lowpass=f={}", integer_param(params, "frequency", 800));
  if (effect == "tremolo")
    return fmt::format("tremolo=f={}:d={}", number_param(params, "frequency", 9), number_param(params, "depth", 0.75));
  if (effect == "eq")
    return fmt::format("equalizer=f={}:width_type=o:width=2:g={}", integer_param(params, "frequency", 1000),
                       integer_param(params, "gain", 5));
  return std::unexpected(Error{"Unknown effect: " + std::string(effect)});
}

Result<fs::path> media_export_dir(const MediaFolderRoots& roots) {
  const fs::path dir = uploads_dir(roots) / "media";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(Error{"could not create " + dir.string() + ": " + ec.message()});
  return dir;
}

}  // namespace sivo::media
