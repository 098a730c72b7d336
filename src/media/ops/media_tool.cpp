#include "media/ops/media_tool.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>

#include "core/json.h"
#include "core/process.h"
#include "core/text.h"

namespace sivo::media {
namespace {

using nlohmann::json;

// A frame rate as ffprobe writes it ("30000/1001", "25"); none for "0/0", a zero denominator or
// a text that is no number.
std::optional<double> rate_of(const json& text) {
  if (!text.is_string()) return std::nullopt;
  const std::string value(text::trim(text.get_ref<const std::string&>()));
  if (value.empty() || value == "0/0") return std::nullopt;
  const auto number = [](std::string_view part) -> std::optional<double> {
    part = text::trim(part);
    double out = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    return out;
  };
  const size_t slash = value.find('/');
  if (slash == std::string::npos) return number(value);
  const auto num = number(std::string_view(value).substr(0, slash));
  const auto den = number(std::string_view(value).substr(slash + 1));
  if (!num || !den || std::abs(*den) < std::numeric_limits<double>::epsilon()) return std::nullopt;
  return *num / *den;
}

}  // namespace

Result<CommandRun> run_command_with_timeout(const std::string& program, const std::vector<std::string>& args,
                                            std::chrono::seconds limit, const Env& env,
                                            std::map<std::string, std::optional<std::string>> child_env) {
  const auto found = find_program(program, env);
  if (!found) return std::unexpected(Error{program + " is not installed on this system"});
  ProcessSpec spec;
  spec.program = *found;
  spec.args = args;
  spec.time_limit = limit;
  spec.env = std::move(child_env);
  auto outcome = run_process(spec);
  if (!outcome) return std::unexpected(outcome.error());
  if (outcome->timed_out) return std::unexpected(Error{program + " timed out"});
  // Programs may print any bytes; callers get text, so invalid UTF-8 becomes U+FFFD before trimming.
  return CommandRun{std::string(text::trim(text::lossy_utf8(outcome->out))),
                    std::string(text::trim(text::lossy_utf8(outcome->err))),
                    outcome->exit_code == 0 && outcome->signal == 0};
}

bool media_probe_available(const Env& env) { return find_program("ffprobe", env).has_value(); }

Result<MediaGeometry> probe_media_with_ffprobe(const std::filesystem::path& path, const Env& env) {
  // Files and pipes only: a playlist or list file could name any address.
  auto run = run_command_with_timeout(
      "ffprobe",
      {"-v", "quiet", "-protocol_whitelist", "file,pipe", "-print_format", "json", "-show_format", "-show_streams",
       path.string()},
      std::chrono::seconds(60), env);
  const std::string named = "'" + path.string() + "'";
  if (!run) return std::unexpected(Error{"ffprobe failed for " + named + ": " + run.error().message});
  if (!run->ok)
    return std::unexpected(Error{"ffprobe failed for " + named + ": " +
                                 (run->err.empty() ? std::string("it exited with an error") : run->err)});
  auto parsed = parse_json(run->out);
  if (!parsed || !parsed->is_object())
    return std::unexpected(Error{"ffprobe output parse error for " + named + ": " +
                                 (parsed ? std::string("not a JSON object") : parsed.error().message)});
  MediaGeometry geometry;
  bool video = false;
  if (const auto streams = parsed->find("streams"); streams != parsed->end() && streams->is_array()) {
    for (const json& stream : *streams) {
      if (!stream.is_object()) continue;
      const std::string kind = stream.value("codec_type", "");
      if (kind == "audio") geometry.has_audio = true;
      if (kind == "video" && !video) {
        video = true;
        geometry.width = stream.value("width", 0u);
        geometry.height = stream.value("height", 0u);
        // A stream that states no usable rate is taken at the video engines' own 16 frames a second.
        geometry.fps = rate_of(stream.value("avg_frame_rate", json()))
                           .or_else([&] { return rate_of(stream.value("r_frame_rate", json())); })
                           .value_or(16.0);
      }
    }
  }
  if (!video) return std::unexpected(Error{"no video stream found in " + named});
  if (const auto format = parsed->find("format"); format != parsed->end() && format->is_object())
    geometry.duration_seconds = rate_of(format->value("duration", json())).value_or(0.0);
  return geometry;
}

Result<double> probe_song_duration(const std::filesystem::path& song, const Env& env) {
  auto run = run_command_with_timeout("ffprobe",
                                      {"-v", "error", "-protocol_whitelist", "file,pipe", "-show_entries",
                                       "format=duration", "-of", "default=noprint_wrappers=1:nokey=1", song.string()},
                                      std::chrono::seconds(60), env);
  const std::string printed = run ? std::string(text::trim(run->out)) : std::string();
  double seconds = 0;
  const char* end = printed.data() + printed.size();
  const auto parsed = std::from_chars(printed.data(), end, seconds);
  if (printed.empty() || parsed.ec != std::errc() || parsed.ptr != end)
    return fail("The uploaded song has no readable duration: " + printed);
  if (!run->ok || !std::isfinite(seconds) || seconds <= 0.5) return fail("The uploaded song has no valid duration.");
  return seconds;
}

Result<std::pair<std::string, std::optional<double>>> probe_media_container(const std::filesystem::path& file, const Env& env) {
  auto run = run_command_with_timeout("ffprobe",
                                      {"-v", "error", "-protocol_whitelist", "file,pipe", "-show_entries",
                                       "format=format_name,duration", "-of", "json", file.string()},
                                      std::chrono::seconds(20), env);
  if (!run) return std::unexpected(run.error());
  if (!run->ok) return std::unexpected(Error{"that file is not a video the media probe can read"});
  auto parsed = parse_json(run->out);
  if (!parsed || !parsed->is_object() || !parsed->contains("format"))
    return std::unexpected(Error{"that file is not a video the media probe can read"});
  const json& format = (*parsed)["format"];
  const std::string name = format.value("format_name", "");
  std::optional<double> duration;
  if (auto d = format.find("duration"); d != format.end() && d->is_string()) {
    try {
      duration = std::stod(d->get<std::string>());
    } catch (const std::exception&) {
    }
  }
  return std::pair{name, duration};
}

bool is_plain_video_container(std::string_view name) {
  for (const char* plain : {"mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm", "avi"})
    if (name == plain) return true;
  return false;
}

}  // namespace sivo::media
