#include "media/music/plan/song_intake.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "media/ops/media_tool.h"
#include "media/ops/video_gates.h"

namespace sivo::media::music {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A whole text read as a decimal floating-point number (fractions and exponents allowed).
std::optional<double> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);
  double value = 0;
  const auto read = std::from_chars(s.data(), s.data() + s.size(), value);
  if (read.ec != std::errc{} || read.ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

std::string text_or_empty(const json* value) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

const json* first_present(const json& request, std::initializer_list<const char*> keys) {
  if (!request.is_object()) return nullptr;
  for (const char* key : keys)
    if (auto it = request.find(key); it != request.end()) return &*it;
  return nullptr;
}

std::optional<double> parse_lyric_timestamp(std::string_view raw) {
  std::string_view t = text::trim(raw);
  while (!t.empty() && t.front() == '[') t.remove_prefix(1);
  while (!t.empty() && t.back() == ']') t.remove_suffix(1);
  std::string s(t);
  std::replace(s.begin(), s.end(), ',', '.');
  std::vector<std::string_view> parts;
  std::string_view rest = s;
  for (size_t colon; (colon = rest.find(':')) != std::string_view::npos; rest.remove_prefix(colon + 1))
    parts.push_back(rest.substr(0, colon));
  parts.push_back(rest);
  if (parts.size() > 3) return std::nullopt;
  double value = 0;
  for (std::string_view part : parts) {
    const auto v = decimal(part);
    if (!v) return std::nullopt;
    value = value * 60 + *v;
  }
  if (!std::isfinite(value)) return std::nullopt;
  return std::max(0.0, value);
}

std::vector<TimedLyric> parse_timed_lyrics(std::string_view text_in) {
  std::vector<TimedLyric> lines;
  for (std::string_view raw : text::split_lines(text_in)) {
    const std::string_view line = text::trim(raw);
    if (line.empty()) continue;
    if (line.front() == '[') {
      if (const size_t close = line.find(']'); close != std::string_view::npos) {
        if (auto time = parse_lyric_timestamp(line.substr(1, close - 1))) {
          const std::string_view words = text::trim(line.substr(close + 1));
          if (!words.empty()) lines.push_back({*time, std::string(words)});
          continue;
        }
      }
    }
    const size_t separator = line.find_first_of("\t|");
    if (separator == std::string_view::npos) continue;
    const auto time = parse_lyric_timestamp(line.substr(0, separator));
    const std::string_view words = text::trim(line.substr(separator + 1));
    if (time && !words.empty()) lines.push_back({*time, std::string(words)});
  }
  std::stable_sort(lines.begin(), lines.end(),
                   [](const TimedLyric& a, const TimedLyric& b) { return a.time < b.time; });
  std::vector<TimedLyric> kept;
  for (TimedLyric& line : lines) {
    if (!kept.empty() && std::abs(line.time - kept.back().time) < 0.01 && line.text == kept.back().text)
      continue;
    kept.push_back(std::move(line));
  }
  return kept;
}

std::vector<TimedLyric> read_timed_lyric_lines(const json& request) {
  return parse_timed_lyrics(
      text_or_empty(first_present(request, {"timed_lyrics", "lyrics_timed", "lyrics_lrc"})));
}

std::vector<TimedLyric> read_lyric_lines(const json& request, double song_seconds) {
  auto timed = read_timed_lyric_lines(request);
  if (!timed.empty()) return timed;
  const std::string given = text_or_empty(first_present(request, {"lyrics", "lyrics_text", "plain_lyrics"}));
  std::vector<std::string> plain;
  for (std::string_view line : text::split_lines(given))
    if (auto t = text::trim(line); !t.empty()) plain.emplace_back(t);
  std::vector<TimedLyric> spread;
  for (size_t i = 0; i < plain.size(); ++i)
    spread.push_back({static_cast<double>(i) * song_seconds / static_cast<double>(plain.size()), plain[i]});
  return spread;
}

std::vector<VisualCue> read_visual_cues(const json& request) {
  std::vector<VisualCue> cues;
  if (const auto records = request.is_object() ? request.find("visual_cues") : request.end();
      request.is_object() && records != request.end() && records->is_array()) {
    for (const json& record : *records) {
      if (!record.is_object()) continue;
      const json* when = first_present(record, {"start", "time"});
      std::optional<double> time;
      if (when != nullptr && when->is_number()) time = when->get<double>();
      if (when != nullptr && when->is_string()) time = parse_lyric_timestamp(when->get<std::string>());
      if (!time || !std::isfinite(*time)) continue;
      const json* said = first_present(record, {"visual", "direction", "prompt"});
      if (said == nullptr || !said->is_string()) continue;
      const std::string_view words = text::trim(said->get_ref<const std::string&>());
      if (words.empty()) continue;
      CuePresence presence = CuePresence::Unspecified;
      if (const json* mark = first_present(record, {"identity_required", "show_performer"});
          mark && mark->is_boolean())
        presence = mark->get<bool>() ? CuePresence::Performer : CuePresence::NoPerformer;
      cues.push_back({std::max(0.0, *time), std::string(words), presence});
    }
  } else {
    const std::string performer = text::ascii_lower(
        text::trim(text_or_empty(first_present(request, {"performer_name", "artist_name"}))));
    for (TimedLyric& line :
         parse_timed_lyrics(text_or_empty(first_present(request, {"visual_cues_text", "shot_directions"})))) {
      const std::string lower = text::ascii_lower(line.text);
      const auto has = [&lower](std::string_view mark) { return lower.find(mark) != std::string::npos; };
      CuePresence presence = CuePresence::Unspecified;
      if (has("[no performer]") || has("[symbolic]") || has("[story only]"))
        presence = CuePresence::NoPerformer;
      else if (has("[performer]") || (!performer.empty() && has(performer)))
        presence = CuePresence::Performer;
      std::string words = line.text;
      for (std::string_view mark : {"[performer]", "[PERFORMER]", "[no performer]", "[NO PERFORMER]",
                                    "[symbolic]", "[SYMBOLIC]", "[story only]", "[STORY ONLY]"})
        for (size_t at; (at = words.find(mark)) != std::string::npos;) words.erase(at, mark.size());
      cues.push_back({line.time, std::string(text::trim(words)), presence});
    }
  }
  std::stable_sort(cues.begin(), cues.end(),
                   [](const VisualCue& a, const VisualCue& b) { return a.time < b.time; });
  return cues;
}

Result<double> resolve_song_duration(const json& request) {
  const json* given = first_present(request, {"duration_seconds", "song_duration_seconds"});
  std::optional<double> seconds;
  if (given != nullptr && given->is_number()) seconds = given->get<double>();
  if (given != nullptr && given->is_string()) seconds = decimal(given->get_ref<const std::string&>());
  if (!seconds || !std::isfinite(*seconds) || *seconds <= 0.5)
    return fail(std::string(kSongDurationRequired));
  return *seconds;
}

Result<json> run_song_analysis(const fs::path& song, std::chrono::seconds limit,
                               const std::shared_ptr<CancelToken>& cancel, const Env& env) {
  const fs::path script = media_scripts_dir() / "music_video_audio_analysis.py";
  std::error_code ec;
  if (!fs::is_regular_file(script, ec))
    return fail("Sivo' music-analysis helper is missing: " + script.string());
  const auto python = media_qc_python(env);
  if (!python) return fail("Could not start music analysis: no python interpreter was found");
  for (const fs::path& file : {script, *python})
    if (auto why = unsafe_program_reason(file)) return fail("Could not start music analysis: " + *why);
  ProcessSpec spec;
  spec.program = *python;
  spec.args = {script.string(), "--audio", song.string()};
  spec.allow_listed_env = true;
  spec.env["PYTHONDONTWRITEBYTECODE"] = "1";
  spec.time_limit = limit;
  spec.cancel = cancel;
  auto run = run_process(spec);
  if (!run) return fail("Could not start music analysis: " + run.error().message);
  if (run->timed_out) return fail(fmt::format("Music analysis timed out after {} seconds", limit.count()));
  if (run->cancelled) return fail("Could not start music analysis: its job ended");
  if (run->exit_code != 0)
    return fail("Music analysis failed: " + std::string(text::trim(text::lossy_utf8(run->err))));
  auto analysis = parse_json(text::trim(text::lossy_utf8(run->out)));
  if (!analysis) return fail("Music analysis returned invalid JSON: " + analysis.error().message);
  const bool usable = analysis->is_object() && analysis->value("ok", json()) == json(true) &&
                      analysis->contains("beat_times") && (*analysis)["beat_times"].is_array();
  if (!usable) return fail("Music analysis did not return a usable beat grid");
  return *analysis;
}

}  // namespace sivo::media::music
