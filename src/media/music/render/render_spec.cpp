#include "media/music/render/render_spec.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/text.h"
#include "media/image/prompt_tests.h"
#include "media/ops/media_files.h"

namespace sivo::media::music {
namespace {

using nlohmann::json;

constexpr double kDay = 86400;

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The first of `keys` that holds a number.
std::optional<double> first_number(const json& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys)
    if (const json* value = member(object, key); value && value->is_number()) return value->get<double>();
  return std::nullopt;
}

// The first of `keys` that is present, when it is a number; a present non-number gives nothing.
std::optional<double> first_present_number(const json& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys)
    if (const json* value = member(object, key)) {
      if (value->is_number()) return value->get<double>();
      return std::nullopt;
    }
  return std::nullopt;
}

std::optional<uint64_t> whole_number(const json& object, std::string_view key) {
  const json* value = member(object, key);
  // Text parsed from outside holds a positive whole number as unsigned; one built in the process
  // may hold it signed. Negative numbers and floats count as absent.
  if (!value || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  const int64_t signed_value = value->get<int64_t>();
  if (signed_value < 0) return std::nullopt;
  return static_cast<uint64_t>(signed_value);
}

double held(double value, double lo, double hi) { return std::clamp(value, lo, hi); }

// A target duration: the first numeric duration key when finite and above 0, else out - in when
// positive, else none; held 0.05..86400.
std::optional<double> target_duration(const json& object, std::initializer_list<std::string_view> keys,
                                      double in, std::optional<double> out) {
  std::optional<double> duration;
  if (auto d = first_number(object, keys); d && std::isfinite(*d) && *d > 0)
    duration = *d;
  else if (out && *out - in > 0)
    duration = *out - in;
  if (duration) duration = held(*duration, 0.05, kDay);
  return duration;
}

// A mastering number written as a number, or as a text whose first word reads as one.
std::optional<double> plan_number(const json& plan, std::string_view key) {
  const json* value = member(plan, key);
  if (!value) return std::nullopt;
  if (value->is_number()) return value->get<double>();
  if (!value->is_string()) return std::nullopt;
  const std::string text(text::trim(value->get_ref<const std::string&>()));
  const std::string word = text.substr(0, text.find_first_of(" \t\r\n"));
  if (word.empty()) return std::nullopt;
  char* end = nullptr;
  const double parsed = std::strtod(word.c_str(), &end);
  if (end != word.c_str() + word.size() || !std::isfinite(parsed)) return std::nullopt;
  return parsed;
}

std::optional<std::string> clip_reference(const json& entry) {
  std::string reference;
  if (entry.is_string()) {
    reference = entry.get<std::string>();
  } else if (entry.is_object()) {
    for (const char* key : {"path", "url", "name"})
      if (const json* value = member(entry, key); value && value->is_string()) {
        reference = value->get<std::string>();
        break;
      }
  }
  std::string trimmed(text::trim(reference));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

std::optional<Keyframe> parse_keyframe(const json& element) {
  const json* t = member(element, "t");
  if (!t) t = member(element, "time");
  const json* v = member(element, "v");
  if (!v) v = member(element, "value");
  if (!t || !v || !t->is_number() || !v->is_number()) return std::nullopt;
  const double time = t->get<double>(), value = v->get<double>();
  if (!std::isfinite(time) || !std::isfinite(value)) return std::nullopt;
  Keyframe k;
  const json* ease = member(element, "ease");
  k.ease = ease && ease->is_string() && ease->get_ref<const std::string&>() == "ease" ? "ease" : "linear";
  k.time = held(time, 0, kDay);
  k.value = value;
  return k;
}

std::vector<Keyframe> parse_keyframe_track(const json& keyframes, std::string_view axis) {
  std::vector<Keyframe> track;
  const json* list = member(keyframes, axis);
  if (!list || !list->is_array()) return track;
  for (const json& element : *list)
    if (auto k = parse_keyframe(element)) track.push_back(*k);
  std::stable_sort(track.begin(), track.end(),
                   [](const Keyframe& a, const Keyframe& b) { return a.time < b.time; });
  std::vector<Keyframe> kept;
  for (const Keyframe& k : track)
    if (kept.empty() || std::abs(k.time - kept.back().time) > 1e-6) kept.push_back(k);
  return kept;
}

ClipSpec parse_clip_spec(const json& entry) {
  ClipSpec spec;
  if (!entry.is_object()) return spec;
  spec.source_in = held(first_number(entry, {"source_in", "in"}).value_or(0), 0, kDay);
  if (auto out = first_number(entry, {"source_out", "out"}))
    spec.source_out = held(*out, spec.source_in, kDay);
  spec.duration = target_duration(entry, {"duration", "dur"}, spec.source_in, spec.source_out);
  static const json kNone = json::object();
  const json* keyframes = member(entry, "keyframes");
  const json& frames = keyframes ? *keyframes : kNone;
  spec.x = parse_keyframe_track(frames, "x");
  spec.y = parse_keyframe_track(frames, "y");
  spec.scale = parse_keyframe_track(frames, "scale");
  const json* grade = member(entry, "grade");
  auto grade_value = [&](const char* key) {
    const json* value = grade ? member(*grade, key) : nullptr;
    return value && value->is_number() ? held(value->get<double>(), -100, 100) : 0.0;
  };
  spec.brightness = grade_value("brightness");
  spec.contrast = grade_value("contrast");
  spec.saturate = grade_value("saturate");
  spec.temp = grade_value("temp");
  return spec;
}

std::vector<ClipEntry> read_clip_entries(const json& request) {
  const json* list = member(request, "clips");
  if (!list) list = member(request, "clip_paths");
  std::vector<ClipEntry> entries;
  if (!list || !list->is_array()) return entries;
  for (const json& entry : *list)
    if (auto reference = clip_reference(entry)) entries.push_back({*reference, parse_clip_spec(entry)});
  return entries;
}

namespace {

// The fields every track shares, read under the given key lists.
struct TrackKeys {
  std::initializer_list<std::string_view> start, in, out, duration, volume, pan, fade_in, fade_out;
};

void read_track_numbers(const json& object, const TrackKeys& keys, double volume_factor,
                        AudioTrackSpec& track) {
  track.timeline_start = held(first_number(object, keys.start).value_or(0), 0, kDay);
  track.source_in = held(first_number(object, keys.in).value_or(0), 0, kDay);
  std::optional<double> out;
  if (auto o = first_number(object, keys.out)) out = held(*o, track.source_in, kDay);
  track.duration = target_duration(object, keys.duration, track.source_in, out);
  track.volume = held(first_number(object, keys.volume).value_or(1) * volume_factor, 0, 4);
  track.pan = held(first_number(object, keys.pan).value_or(0), -1, 1);
  track.fade_in = held(first_number(object, keys.fade_in).value_or(0), 0, 30);
  track.fade_out = held(first_number(object, keys.fade_out).value_or(0), 0, 30);
}

}  // namespace

std::vector<AudioTrackSpec> read_audio_clip_tracks(const json& request) {
  std::vector<AudioTrackSpec> tracks;
  const json* list = member(request, "audio_clips");
  if (!list || !list->is_array()) return tracks;
  for (const json& entry : *list) {
    std::string reference;
    for (const char* key : {"url", "src", "path"})
      if (const json* value = member(entry, key)) {
        if (value->is_string()) reference = std::string(text::trim(value->get_ref<const std::string&>()));
        break;
      }
    if (reference.empty()) continue;
    AudioTrackSpec track;
    track.reference = reference;
    const json* kind = member(entry, "track_kind");
    if (!kind) kind = member(entry, "kind");
    if (kind && kind->is_string()) track.kind = text::ascii_lower(kind->get_ref<const std::string&>());
    const double factor = first_number(entry, {"track_volume"}).value_or(1);
    read_track_numbers(entry,
                       {{"timeline_start", "start"},
                        {"source_in", "in"},
                        {"source_out", "out"},
                        {"duration", "dur"},
                        {"volume", "gain"},
                        {"pan"},
                        {"fade_in", "fadeIn"},
                        {"fade_out", "fadeOut"}},
                       factor, track);
    tracks.push_back(std::move(track));
  }
  return tracks;
}

std::optional<AudioTrackSpec> read_song_track(const json& request) {
  const json* reference = member(request, "audio_url");
  if (!reference || !reference->is_string()) reference = member(request, "audio_path");
  if (!reference || !reference->is_string()) return std::nullopt;
  AudioTrackSpec track;
  track.reference = std::string(text::trim(reference->get_ref<const std::string&>()));
  read_track_numbers(request,
                     {{"audio_start", "audio_timeline_start"},
                      {"audio_source_in", "audio_in", "audio_in_point"},
                      {"audio_source_out", "audio_out", "audio_out_point"},
                      {"audio_duration", "audio_clip_duration"},
                      {"audio_volume", "audio_gain"},
                      {"audio_pan"},
                      {"audio_fade_in", "audio_fade_in_seconds"},
                      {"audio_fade_out", "audio_fade_out_seconds"}},
                     1, track);
  return track;
}

AudioMixPlan read_audio_mix_plan(const json& request) {
  AudioMixPlan plan;
  const json* source = member(request, "audioPlan");
  if (!source || !source->is_object()) return plan;
  auto flag = [&](const char* pointer) {
    const json::json_pointer at(pointer);
    return source->contains(at) && source->at(at).is_boolean() && source->at(at).get<bool>();
  };
  plan.normalize = flag("/normalize/queued");
  plan.ducking = flag("/ducking/queued");
  plan.master_gain = held(plan_number(*source, "masterGain").value_or(1.0), 0, 1.25);
  plan.loudness_target = held(plan_number(*source, "loudnessTarget").value_or(-14.0), -30, -5);
  plan.true_peak_ceiling = held(plan_number(*source, "truePeakCeiling").value_or(-1.0), -12, 0);
  const json::json_pointer depth("/ducking/gainReductionDb");
  if (source->contains(depth) && source->at(depth).is_number())
    plan.duck_db = held(source->at(depth).get<double>(), 0, 24);
  return plan;
}

std::pair<uint32_t, uint32_t> render_canvas(const json& request, const std::vector<ClipGeometry>& clips) {
  const bool landscape =
      std::any_of(clips.begin(), clips.end(), [](const ClipGeometry& c) { return c.width >= c.height; });
  const auto w = whole_number(request, "width"), h = whole_number(request, "height");
  double width = 0, height = 0;
  if (w && h) {
    width = static_cast<double>(*w);
    height = static_cast<double>(*h);
  } else if (w) {
    width = static_cast<double>(*w);
    height = std::round(width * (landscape ? 9.0 / 16.0 : 16.0 / 9.0));
  } else if (h) {
    height = static_cast<double>(*h);
    width = std::round(height * (landscape ? 16.0 / 9.0 : 9.0 / 16.0));
  } else {
    width = landscape ? 1024 : 576;
    height = landscape ? 576 : 1024;
  }
  auto side = [](double v) {
    auto s = static_cast<uint32_t>(held(v, 384, 1920));
    return s % 2 ? s - 1 : s;
  };
  return {side(width), side(height)};
}

uint32_t render_frame_rate(const json& request, const std::vector<ClipGeometry>& clips) {
  double rate = 16;
  if (auto given = whole_number(request, "frame_rate")) {
    rate = static_cast<double>(std::min<uint64_t>(*given, 1000));
  } else {
    double best = 0;
    for (const ClipGeometry& c : clips)
      if (std::isfinite(c.fps) && std::round(c.fps) >= 1) best = std::max(best, std::round(c.fps));
    if (best >= 1) rate = best;
  }
  return static_cast<uint32_t>(held(rate, 8, 60));
}

std::string render_background_mode(const json& request) {
  const json* mode = member(request, "background_mode");
  if (mode && mode->is_string()) {
    const std::string_view trimmed = text::trim(mode->get_ref<const std::string&>());
    if (trimmed == "blur" || trimmed == "black" || trimmed == "crop") return std::string(trimmed);
  }
  return "blur";
}

bool is_music_video_project(std::string_view lower_prompt, const json& request) {
  const json* mode = member(request, "story_mode");
  if (!mode) mode = member(request, "sequence_mode");
  if (mode && mode->is_string() && text::ascii_iequals(mode->get_ref<const std::string&>(), "music_video"))
    return true;
  return prompt_contains_any_term(lower_prompt, {"music video", "performance", "concert", "singing",
                                                 "dancing", "dance video", "album visual"});
}

std::string render_transition_mode(const json& request) {
  const json* mode = nullptr;
  for (const char* key : {"transition_mode", "sequence_transition", "transition"})
    if ((mode = member(request, key))) break;
  if (mode && mode->is_string()) {
    const std::string lower = text::ascii_lower(text::trim(mode->get_ref<const std::string&>()));
    if (lower == "fade" || lower == "dissolve" || lower == "none" || lower == "hard_cut") return lower;
  }
  const json* prompt = member(request, "prompt");
  if (!prompt) prompt = member(request, "prompt_text");
  const std::string lower =
      prompt && prompt->is_string() ? text::ascii_lower(prompt->get_ref<const std::string&>()) : "";
  return is_music_video_project(lower, request) ? "hard_cut" : "fade";
}

double render_transition_overlap(const json& request) {
  return held(first_present_number(request, {"transition_overlap", "transition_duration", "crossfade_sec"})
                  .value_or(0.22),
              0, 0.75);
}

std::string render_filename_prefix(const json& request) {
  const json* prefix = member(request, "filename_prefix");
  std::string slug =
      prefix && prefix->is_string() ? slugify_with_dashes(prefix->get_ref<const std::string&>()) : "";
  return slug.empty() ? "sivo_sequence" : slug;
}

std::string concat_list_line(std::string_view path) {
  std::string line = "file '";
  for (char c : path) {
    if (c == '\\')
      line += '/';
    else if (c == '\'')
      line += "'\\''";
    else
      line += c;
  }
  return line + "'\n";
}

std::optional<std::string> clip_grade_filter(double brightness, double contrast, double saturate,
                                             double temp) {
  constexpr double kNone = 1e-6;
  if (std::abs(brightness) <= kNone && std::abs(contrast) <= kNone && std::abs(saturate) <= kNone &&
      std::abs(temp) <= kNone)
    return std::nullopt;
  std::string filter =
      fmt::format("eq=brightness={:.6f}:contrast={:.6f}:saturation={:.6f}", held(brightness / 100, -1, 1),
                  held(contrast / 100 + 1, 0, 2), held(saturate / 100 + 1, 0, 3));
  const double k = held(temp / 500, -0.2, 0.2);
  if (std::abs(k) >= kNone) filter += fmt::format(",colorbalance=rs={:.6f}:bs={:.6f}:pl=1", k, -k);
  return filter;
}

std::string keyframe_expression(const std::vector<Keyframe>& track, double fallback, double duration,
                                double lo, double hi) {
  if (track.empty()) return fmt::format("{:.6f}", fallback);
  std::vector<Keyframe> k = track;
  for (Keyframe& frame : k) {
    frame.time = held(frame.time, 0, std::max(duration, 0.0));
    frame.value = held(frame.value, lo, hi);
  }
  if (k.size() == 1) return fmt::format("{:.6f}", k[0].value);
  std::string e = fmt::format("{:.6f}", k.back().value);
  for (size_t i = k.size() - 1; i >= 1; --i) {
    const double d = std::max(k[i].time - k[i - 1].time, 1e-6);
    std::string p = fmt::format("max(0,min(1,(t-{:.6f})/{:.6f}))", k[i - 1].time, d);
    if (k[i].ease == "ease") p = fmt::format("({0})*({0})*(3-2*({0}))", p);
    const std::string value =
        fmt::format("{:.6f}+({:.6f})*({})", k[i - 1].value, k[i].value - k[i - 1].value, p);
    e = fmt::format("if(lt(t,{:.6f}),{},{})", k[i].time, value, e);
  }
  return e;
}

ClipTiming clip_timing(const ClipSpec& spec, double probed) {
  ClipTiming t;
  const double length = std::max(probed, 0.0);
  t.source_in = held(spec.source_in, 0, length);
  t.source_out = held(spec.source_out.value_or(probed), t.source_in, std::max(probed, t.source_in));
  t.source_duration = std::max(t.source_out - t.source_in, 0.05);
  t.target = spec.duration ? std::max(*spec.duration, 0.05) : std::max(t.source_out - t.source_in, 0.05);
  return t;
}

SegmentGraph segment_filter_graph(const ClipSpec& spec, const ClipTiming& timing, uint32_t width,
                                  uint32_t height, uint32_t fps, std::string_view background) {
  const double factor = timing.target / timing.source_duration;
  const std::string retime = fmt::format(
      "trim=start={:.6f}:duration={:.6f},setpts={:.9f}*(PTS-STARTPTS),minterpolate=fps={}:mi_mode=mci:mc_"
      "mode=aobmc:"
      "me_mode=bidir:vsbmc=1,trim=duration={:.6f}",
      timing.source_in, timing.source_duration, factor, fps, timing.target);
  constexpr std::string_view kPolish = "unsharp=5:5:0.40:3:3:0.0,eq=contrast=1.02:saturation=1.02";
  SegmentGraph out;
  std::vector<std::string> extras;
  if (!spec.x.empty() || !spec.y.empty() || !spec.scale.empty()) {
    const double w = width, h = height;
    const std::string scale = keyframe_expression(spec.scale, 1, timing.target, 1, 4);
    extras.push_back(
        fmt::format("scale=w='ceil(iw*({0})/2)*2':h='ceil(ih*({0})/"
                    "2)*2':eval=frame,crop={1}:{2}:x='max(0,min(iw-ow,(iw-ow)/"
                    "2-({3})))':y='max(0,min(ih-oh,(ih-oh)/2-({4})))'",
                    scale, width, height, keyframe_expression(spec.x, 0, timing.target, -w, w),
                    keyframe_expression(spec.y, 0, timing.target, -h, h)));
    out.transformed = true;
  }
  if (auto grade = clip_grade_filter(spec.brightness, spec.contrast, spec.saturate, spec.temp)) {
    extras.push_back(*grade);
    out.graded = true;
  }
  std::string joined;
  for (const std::string& extra : extras) joined += (joined.empty() ? "" : ",") + extra;
  if (background == "crop" || background == "black") {
    const std::string base =
        background == "crop"
            ? fmt::format(
                  "fps={0},scale={1}:{2}:force_original_aspect_ratio=increase:flags=lanczos,crop={1}:{2},"
                  "setsar=1,{3},format=yuv420p",
                  fps, width, height, kPolish)
            : fmt::format(
                  "fps={0},scale={1}:{2}:force_original_aspect_ratio=decrease:flags=lanczos,pad={1}:{2}:(ow-"
                  "iw)/2:(oh-ih)/2:black,setsar=1,{3},format=yuv420p",
                  fps, width, height, kPolish);
    out.graph = fmt::format("[0:v]{},{}{}[v]", retime, base, joined.empty() ? "" : "," + joined);
    return out;
  }
  std::string graph = fmt::format(
      "[0:v]{0}[timelinev];[timelinev]fps={1},split=2[bgsrc][fgsrc];[bgsrc]scale={2}:{3}:force_original_"
      "aspect_"
      "ratio=increase:flags=lanczos,crop={2}:{3},boxblur=20:2[bg];[fgsrc]scale={2}:{3}:force_original_aspect_"
      "ratio="
      "decrease:flags=lanczos[fg];[bg][fg]overlay=(W-w)/2:(H-h)/2,setsar=1,{4},format=yuv420p",
      retime, fps, width, height, kPolish);
  graph += joined.empty() ? "[v]" : "[basev];[basev]" + joined + "[v]";
  out.graph = std::move(graph);
  return out;
}

bool uses_crossfade(size_t clips, std::string_view transition) {
  return clips >= 2 && transition != "none" && transition != "hard_cut";
}

std::string crossfade_graph(const std::vector<double>& targets, double overlap) {
  const size_t n = targets.size();
  const double x = held(overlap, 0.08, 0.6);
  auto length = [&](size_t i) { return std::max(targets[i], 0.1); };
  std::string graph;
  for (size_t i = 0; i < n; ++i) graph += fmt::format("[{0}:v]settb=AVTB[v{0}];", i);
  double offset = std::max(length(0) - x, 0.01);
  graph += fmt::format("[v0][v1]xfade=transition=fade:duration={:.3f}:offset={:.3f}[x1];", x, offset);
  for (size_t k = 2; k < n; ++k) {
    offset += std::max(length(k - 1) - x, 0.01);
    graph += fmt::format("[x{}][v{}]xfade=transition=fade:duration={:.3f}:offset={:.3f}[x{}];", k - 1, k, x,
                         offset, k);
  }
  graph += fmt::format("[x{}]format=yuv420p[v]", n - 1);
  return graph;
}

double output_duration(const std::vector<double>& targets, std::string_view transition, double overlap) {
  double total = 0;
  for (double t : targets) total += t;
  if ((transition == "fade" || transition == "dissolve") && !targets.empty())
    total = std::max(total - static_cast<double>(targets.size() - 1) * overlap, 0.0);
  return std::max(total, 0.05);
}

std::string audio_mix_graph(const std::vector<AudioTrackSpec>& tracks, const AudioMixPlan& plan,
                            double duration) {
  const double d_total = duration;
  // The spans where a voice track speaks, over which a music track is ducked.
  std::vector<std::pair<double, double>> voice;
  for (const AudioTrackSpec& t : tracks) {
    if (t.kind != "voice") continue;
    const double start = held(t.timeline_start, 0, d_total);
    const double room = std::max(d_total - start, 0.05);
    const double w = held(t.duration.value_or(d_total - start), 0.05, room);
    voice.emplace_back(start, std::min(start + w, d_total));
  }
  std::string graph;
  for (size_t i = 0; i < tracks.size(); ++i) {
    const AudioTrackSpec& t = tracks[i];
    const double start = held(t.timeline_start, 0, d_total);
    const double room = std::max(d_total - start, 0.05);
    const double d = held(t.duration.value_or(room), 0.05, room);
    const double fade_in = held(t.fade_in, 0, d), fade_out = held(t.fade_out, 0, d);
    const double fade_out_start = std::max(d - fade_out, 0.0);
    const double left = held(1 - std::max(t.pan, 0.0), 0, 1), right = held(1 + std::min(t.pan, 0.0), 0, 1);
    const auto delay = static_cast<long long>(std::llround(start * 1000));
    graph += fmt::format(
        "[{}:a]atrim=start={:.3f}:duration={:.3f},asetpts=PTS-STARTPTS,aformat=sample_fmts=fltp:channel_"
        "layouts="
        "stereo,volume={:.3f},pan=stereo|c0={:.3f}*c0|c1={:.3f}*c1",
        i + 1, t.source_in, d, t.volume, left, right);
    if (fade_in > 0.001) graph += fmt::format(",afade=t=in:st=0:d={:.3f}", fade_in);
    if (fade_out > 0.001) graph += fmt::format(",afade=t=out:st={:.3f}:d={:.3f}", fade_out_start, fade_out);
    graph += fmt::format(",adelay={0}|{0}", delay);
    if (plan.ducking && t.kind == "music" && !voice.empty()) {
      std::string windows;
      for (const auto& [from, to] : voice)
        windows += fmt::format("{}between(t\\,{:.3f}\\,{:.3f})", windows.empty() ? "" : "+", from, to);
      graph += fmt::format(",volume='if(gt({}\\,0)\\,{:.6f}\\,1)':eval=frame", windows,
                           std::pow(10.0, -plan.duck_db / 20));
    }
    graph += fmt::format(",apad=pad_dur={0:.3f},atrim=duration={0:.3f}[a{1}];", d_total, i);
  }
  for (size_t i = 0; i < tracks.size(); ++i) graph += fmt::format("[a{}]", i);
  graph += fmt::format("amix=inputs={}:duration=longest:normalize=0,volume={:.3f}", tracks.size(),
                       plan.master_gain);
  if (plan.normalize)
    graph +=
        fmt::format(",loudnorm=I={:.1f}:TP={:.1f}:LRA=11,aresample=48000,alimiter=limit={:.6f}:level=false",
                    plan.loudness_target, plan.true_peak_ceiling,
                    held(std::pow(10.0, (plan.true_peak_ceiling - 0.8) / 20), 0.0625, 1));
  else
    graph += fmt::format(",aresample=48000,alimiter=limit={:.6f}:level=false",
                         held(std::pow(10.0, plan.true_peak_ceiling / 20), 0.0625, 1));
  graph += fmt::format(",apad=pad_dur={0:.3f},atrim=duration={0:.3f}[aout]", d_total);
  return graph;
}

std::string second_pass_filter(const AudioMixPlan& plan) {
  return fmt::format("loudnorm=I={:.1f}:TP={:.1f}:LRA=11,aresample=48000,alimiter=limit={:.6f}:level=false",
                     plan.loudness_target, plan.true_peak_ceiling,
                     held(std::pow(10.0, (plan.true_peak_ceiling - 1.8) / 20), 0.0625, 1));
}

}  // namespace sivo::media::music
