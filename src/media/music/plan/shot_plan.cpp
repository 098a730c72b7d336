#include "media/music/plan/shot_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/text.h"
#include "media/music/plan/shot_direction.h"
#include "media/music/plan/song_intake.h"

namespace sivo::media::music {
namespace {

using nlohmann::json;

double round3(double v) { return std::round(v * 1000.0) / 1000.0; }

// The trimmed text of the first present key when it is a non-empty string; none otherwise (a
// present key that is unusable is not looked past).
std::optional<std::string> first_text(const json& request, std::initializer_list<const char*> keys) {
  const json* v = first_present(request, keys);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const std::string_view t = text::trim(v->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The index of the entry active at `s`: the last whose time is at most s + 0.001, else the first.
template <class Entry>
std::optional<size_t> active_at(const std::vector<Entry>& entries, double s, bool fall_back_to_first) {
  std::optional<size_t> found;
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].time <= s + 0.001) found = i;
  if (!found && fall_back_to_first && !entries.empty()) found = 0;
  return found;
}

std::vector<double> beat_grid(const json& request, double song) {
  std::vector<double> beats;
  const json::json_pointer at("/audio_analysis/beat_times");
  if (request.is_object() && request.contains(at) && request[at].is_array())
    for (const json& b : request[at])
      if (b.is_number()) {
        const double t = b.get<double>();
        if (std::isfinite(t) && t >= 0 && t <= song) beats.push_back(t);
      }
  std::sort(beats.begin(), beats.end());
  std::vector<double> kept;
  for (double b : beats)
    if (kept.empty() || b - kept.back() >= 0.02) kept.push_back(b);
  return kept;
}

std::vector<double> drop_close(std::vector<double> points, double gap) {
  std::sort(points.begin(), points.end());
  std::vector<double> kept;
  for (double p : points)
    if (kept.empty() || p - kept.back() >= gap) kept.push_back(p);
  return kept;
}

double window_energy(const json& request, double start) {
  const json::json_pointer at("/audio_analysis/energy_curve");
  if (!request.is_object() || !request.contains(at) || !request[at].is_array()) return 0.5;
  std::optional<double> best_distance, energy;
  for (const json& point : request[at]) {
    if (!point.is_object()) continue;
    const auto t = point.find("time");
    const auto e = point.find("energy");
    if (t == point.end() || e == point.end() || !t->is_number() || !e->is_number()) continue;
    const double distance = std::abs(t->get<double>() - start);
    if (!best_distance || distance < *best_distance) {
      best_distance = distance;
      energy = e->get<double>();
    }
  }
  return energy ? std::clamp(*energy, 0.0, 1.0) : 0.5;
}

struct Window {
  double start, end;
  double reads_at;  // where the window's lyric and cue are read
};

// The plan's windows: a cut at the song's ends and at each lyric and cue (moved onto a beat within
// 0.24 s), each stretch split into windows of at most `window_seconds`.
Result<std::vector<Window>> plan_windows(const std::vector<TimedLyric>& lyrics, const std::vector<VisualCue>& cues,
                                         const std::vector<double>& beats, double song, double window_seconds) {
  std::vector<double> points{0.0, song};
  for (const TimedLyric& l : lyrics) points.push_back(std::clamp(l.time, 0.0, song));
  for (const VisualCue& c : cues) points.push_back(std::clamp(c.time, 0.0, song));
  // Each boundary keeps the time it was made at: a cut moved onto a beat just before its lyric or
  // cue still opens a shot of that lyric and cue, not of the line before it.
  struct Boundary {
    double at, made_at;
  };
  std::vector<Boundary> bounds;
  for (double p : drop_close(std::move(points), 0.05)) bounds.push_back({p, p});
  if (!beats.empty()) {
    for (size_t i = 1; i < bounds.size(); ++i) {
      const double b = bounds[i].at;
      if (b >= song - 0.05) continue;
      const double lo = std::max(0.0, b - 0.24), hi = std::min(b + 0.24, song);
      std::optional<double> nearest;
      for (double beat : beats)
        if (beat >= lo && beat <= hi && (!nearest || std::abs(beat - b) < std::abs(*nearest - b)))
          nearest = beat;
      if (nearest) bounds[i].at = *nearest;
    }
    std::stable_sort(bounds.begin(), bounds.end(),
                     [](const Boundary& x, const Boundary& y) { return x.at < y.at; });
    std::vector<Boundary> kept;
    for (const Boundary& b : bounds)
      if (kept.empty() || b.at - kept.back().at >= 0.08) kept.push_back(b);
    bounds = std::move(kept);
  }
  std::vector<Window> windows;
  for (size_t i = 0; i + 1 < bounds.size(); ++i) {
    const double a = bounds[i].at, b = bounds[i + 1].at;
    if (b - a < 0.04) continue;
    const size_t n = std::max<size_t>(1, static_cast<size_t>(std::ceil((b - a) / window_seconds)));
    for (size_t j = 0; j < n; ++j) {
      const double start = a + (b - a) * static_cast<double>(j) / static_cast<double>(n);
      windows.push_back({start, a + (b - a) * static_cast<double>(j + 1) / static_cast<double>(n),
                         j == 0 ? std::max(start, bounds[i].made_at) : start});
    }
    if (windows.size() > kMaxPlanWindows) break;
  }
  if (windows.size() > kMaxPlanWindows)
    return fail(
        "The timed brief expands to more than 160 neural windows; increase max_shot_seconds or simplify "
        "duplicate "
        "cue timestamps.");
  return windows;
}

}  // namespace

TargetResolution resolve_target_resolution(const json& request) {
  std::string label = "1920x1080";
  if (const json* v = first_present(request, {"target_resolution"}); v != nullptr && v->is_string())
    label = v->get<std::string>();
  const std::string lower = text::ascii_lower(text::trim(label));
  if (lower == "1080x1920" || lower == "1080p-vertical" || lower == "vertical")
    return {"1080x1920", 1080, 1920};
  if (lower == "1280x720" || lower == "720p") return {"1280x720", 1280, 720};
  return {"1920x1080", 1920, 1080};
}

bool is_featured_window(size_t i, size_t n, size_t percent) {
  if (n == 0) return false;
  const size_t d = std::max<size_t>(1, n * percent / 100);
  for (size_t k = 0; k < d; ++k)
    if (i == k * n / d + 1) return true;
  return false;
}

namespace {

// What keeps a plan with performer shots from being made: no identity reference photos, or the
// identity engine it asks for not installed. A plan without performer shots has none.
json plan_blockers(size_t identity_count, size_t references, bool prefer_wan, const std::string& engine,
                   const PlanFacts& facts) {
  json blockers = json::array();
  if (identity_count == 0) return blockers;
  if (references == 0)
    blockers.push_back("The plan contains performer shots but no identity reference photos were supplied.");
  if (prefer_wan && !facts.wan_animate_ready)
    blockers.push_back(
        "The wan22_animate identity engine was requested but is not fully installed; install it or use the "
        "Stand-In identity-in-scene path.");
  if (engine == "standin" && !(facts.standin_ready && facts.standin_ready()))
    blockers.push_back(
        "The Stand-In identity runtime is incomplete; Sivo will not fall back to animating the uploaded "
        "portrait "
        "as a video frame.");
  return blockers;
}

}  // namespace

Result<json> build_music_video_plan(const json& request, const PlanFacts& facts) {
  auto song_or = resolve_song_duration(request);
  if (!song_or) return fail(song_or.error().message);
  const double song = *song_or;
  const std::vector<TimedLyric> lyrics = read_lyric_lines(request, song);
  if (lyrics.empty()) return fail(std::string(kLyricsRequired));
  const std::vector<VisualCue> cues = read_visual_cues(request);

  const size_t references = facts.identity_reference_count;
  std::string mode = references > 0 ? "intercut" : "none";
  if (const json* v = first_present(request, {"performer_presence"}); v != nullptr && v->is_string())
    mode = text::ascii_lower(text::trim(v->get_ref<const std::string&>()));
  const std::string engine = text::ascii_lower(first_text(request, {"identity_engine"}).value_or("standin"));
  bool prefer_wan = false;
  if (const json* v = first_present(request, {"prefer_wan_animate"}); v != nullptr && v->is_boolean())
    prefer_wan = v->get<bool>();
  if (engine == "wan22_animate") prefer_wan = true;
  double window_seconds = 2.375;
  if (const json* v = first_present(request, {"max_shot_seconds"}); v != nullptr && v->is_number())
    window_seconds = std::clamp(v->get<double>(), 2.0, 2.375);
  if (!std::isfinite(window_seconds)) window_seconds = 2.375;
  const std::string creative = first_text(request, {"creative_direction", "visual_direction", "prompt"})
                                   .value_or(std::string(kDefaultCreativeDirection));
  const std::string negative =
      first_text(request, {"negative_prompt"}).value_or(std::string(kDefaultNegativePrompt));
  const TargetResolution target = resolve_target_resolution(request);
  const json* by_sivo = first_present(request, {"visual_cues_authored_by_sivo"});
  const bool cues_by_user = !(by_sivo != nullptr && by_sivo->is_boolean() && by_sivo->get<bool>());
  std::string performer;
  if (const json* v = first_present(request, {"performer_name", "artist_name"});
      v != nullptr && v->is_string())
    performer = std::string(text::trim(v->get_ref<const std::string&>()));
  const std::string performer_lower = text::ascii_lower(performer);
  const std::string identity_label = engine == "standin" ? "standin" : "wan22_animate";

  const std::vector<double> beats = beat_grid(request, song);
  auto windows_or = plan_windows(lyrics, cues, beats, song, window_seconds);
  if (!windows_or) return fail(windows_or.error().message);
  const std::vector<Window> windows = std::move(*windows_or);

  // People-free shots go to LTX only where its file is installed and the runtime loads it.
  const bool ltx_usable = facts.model_installed && facts.model_installed(kLtxModelFile) &&
                          facts.model_loadable && facts.model_loadable(kLtxModelFile);
  json shots = json::array();
  size_t identity_count = 0;
  std::string previous_cue, previous_camera;
  for (size_t i = 0; i < windows.size(); ++i) {
    const Window& w = windows[i];
    const std::string& lyric = lyrics[*active_at(lyrics, w.reads_at, true)].text;
    std::string cue_text =
        fmt::format("Translate the lyric into a literal but fantastical visual metaphor: {}", lyric);
    if (auto c = active_at(cues, w.reads_at, true)) cue_text = cues[*c].text;
    CuePresence presence = CuePresence::Unspecified;
    if (auto c = active_at(cues, w.reads_at, false)) presence = cues[*c].presence;
    const bool continues = i > 0 && cue_text == previous_cue;
    const std::string direction = choose_visual_direction(i, creative, cue_text, continues);
    bool pick = false;
    if (mode == "throughout" || mode == "always") pick = true;
    if (mode == "featured") pick = is_featured_window(i, windows.size(), 25);
    if (mode == "intercut") pick = is_featured_window(i, windows.size(), 35);
    const std::string direction_lower = text::ascii_lower(direction);
    const bool named = !performer_lower.empty() && direction_lower.find(performer_lower) != std::string::npos;
    const bool marked = direction_lower.find("[performer]") != std::string::npos;
    bool identity = false;
    switch (presence) {
      case CuePresence::NoPerformer:
        break;
      case CuePresence::Performer:
        if (cues_by_user || ((named || marked) && references > 0))
          identity = true;
        else if (mode == "featured" || mode == "intercut")
          identity = pick;
        else
          identity = true;
        break;
      case CuePresence::Unspecified:
        identity = (named || marked) && references > 0 ? true : pick;
        break;
    }
    const size_t ordinal = identity ? ++identity_count : 0;
    const double energy = window_energy(request, w.start);
    const bool beat_cut =
        std::any_of(beats.begin(), beats.end(), [&](double b) { return std::abs(b - w.start) <= 0.055; });
    const std::string camera = choose_camera_directive(i, direction, continues, previous_camera);
    const std::string composition = choose_composition_directive(i, direction, continues, identity, ordinal);
    std::string strategy = continues ? "continue_from_previous_accepted_clip" : "direct_text_to_video";
    if (identity)
      strategy = prefer_wan ? "auto_generate_motion_plate_then_wan_animate" : "standin_identity_in_new_scene";
    json shot = {
        {"shot_index", i},
        {"shot_id", fmt::format("shot_{:03}", i + 1)},
        {"start", round3(w.start)},
        {"end", round3(w.end)},
        {"duration", round3(w.end - w.start)},
        {"lyric", lyric},
        {"visual_direction", direction},
        {"camera_directive", camera},
        {"composition_directive", composition},
        {"stabilization", "gimbal_smooth"},
        {"transition", continues ? "continuous" : "hard_cut"},
        {"identity_required", identity},
        {"engine", identity ? identity_label : std::string("native_neural")},
        {"native_model", std::string(identity || !ltx_usable ? kWanModelFile : kLtxModelFile)},
        {"model", identity || !ltx_usable ? "wan5b" : "ltx"},
        {"energy", round3(energy)},
        {"cut_on_beat", beat_cut},
        {"candidate_target", identity || energy >= 0.68 ? 2 : 1},
        {"driver_strategy", strategy},
        {"prompt", compose_shot_prompt(direction, identity, lyric, composition, continues, camera)},
        {"negative_prompt", negative},
        {"quality_gates",
         {{"decodable", true},
          {"duration_coverage", true},
          {"motion", true},
          {"camera_stability", true},
          {"lyric_relevance", true},
          {"anatomy", true},
          {"temporal_stability", true},
          {"identity", identity}}},
    };
    shots.push_back(std::move(shot));
    previous_cue = cue_text;
    previous_camera = camera;
  }

  const json blockers = plan_blockers(identity_count, references, prefer_wan, engine, facts);
  json performer_value = nullptr;
  if (const json* v = first_present(request, {"performer_name", "artist_name"})) performer_value = *v;
  const json analysis =
      request.is_object() && request.contains("audio_analysis") ? request["audio_analysis"] : json();
  const auto analysis_value = [&](const char* key) {
    return analysis.is_object() && analysis.contains(key) ? analysis[key] : json();
  };
  const bool standin = engine == "standin";
  json plan = {
      {"schema", kPlanSchema},
      {"ready", blockers.empty()},
      {"blockers", blockers},
      {"duration_seconds", song},
      {"shot_count", shots.size()},
      {"identity_shot_count", identity_count},
      {"identity_reference_count", references},
      {"performer_name", performer_value},
      {"performer_presence", mode},
      {"creative_direction", creative},
      {"audio_analysis", analysis},
      {"edit_rhythm",
       {{"beat_aligned", !beats.empty()},
        {"tempo_bpm", analysis_value("tempo_bpm")},
        {"tempo_confidence", analysis_value("tempo_confidence")}}},
      {"assembly",
       {{"transition", "hard_cut"},
        {"audio_master", "original_uploaded_song"},
        {"target_resolution", target.label},
        {"fail_closed", true}}},
      {"research_contract",
       {{"target", "Seedance-class multimodal workflow"},
        {"claim", "local routed production system; no unverified Seedance 2 quality-parity claim"},
        {"identity_engine",
         standin ? "Stand-In + Wan2.2 identity injection into newly generated scenes"
                 : "Wan2.2-Animate identity transfer onto newly generated lyric-directed motion "
                   "plates"},
        {"motion_engines",
         {"LTX 2.3 direct moving-video generation with final-frame continuation", "Wan2.2 identity video",
          "MobileWan motion plates"}},
        {"audio_video_engine", "LTX 2.3 direct continuous production for non-identity story passages"}}},
      {"shots", std::move(shots)},
  };
  return plan;
}

}  // namespace sivo::media::music
