// What a video-project render request asks for, read once into plain values: the clips with their
// timing, pan-and-zoom keyframes and grade, the canvas, frame rate, background and transition, the
// audio tracks and the mastering plan; and the ffmpeg filter texts made from them (segment graph,
// crossfade graph, audio mix). Reading never fails: a missing, mistyped or out-of-range value takes
// its default or its limit. Nothing here touches a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::media::music {

struct Keyframe {
  std::string ease = "linear";  // "ease" (smoothstep into this keyframe) or "linear"
  double time = 0;              // seconds from the segment start
  double value = 0;
};

struct ClipSpec {
  double source_in = 0;
  std::optional<double> source_out;
  std::optional<double> duration;  // the target length on the timeline
  std::vector<Keyframe> x, y, scale;
  double brightness = 0, contrast = 0, saturate = 0, temp = 0;
};

// One clip entry: its trimmed reference and its settings.
struct ClipEntry {
  std::string reference;
  ClipSpec spec;
};

struct AudioTrackSpec {
  std::string reference;
  std::string kind = "audio";
  double timeline_start = 0;
  double source_in = 0;
  std::optional<double> duration;
  double volume = 1;
  double pan = 0;
  double fade_in = 0;
  double fade_out = 0;
};

struct AudioMixPlan {
  bool normalize = false;
  bool ducking = false;
  double master_gain = 1.0;
  double loudness_target = -14.0;
  double true_peak_ceiling = -1.0;
  double duck_db = 9.0;
};

// A keyframe of one array element; none when its time or value is missing, not a number or not
// finite. Times are held between 0 and 86400.
std::optional<Keyframe> parse_keyframe(const nlohmann::json& element);
// The keyframes under `axis` inside `keyframes`, sorted by time, a keyframe within 1e-6 s of the
// one kept before it dropped.
std::vector<Keyframe> parse_keyframe_track(const nlohmann::json& keyframes, std::string_view axis);
// The settings of one clip entry (a text entry has none).
ClipSpec parse_clip_spec(const nlohmann::json& entry);
// The entries of `clips` (else `clip_paths` when `clips` is absent) that carry a reference.
std::vector<ClipEntry> read_clip_entries(const nlohmann::json& request);

// The tracks of `audio_clips` that carry a reference, in order.
std::vector<AudioTrackSpec> read_audio_clip_tracks(const nlohmann::json& request);
// The song track of the top-level song members, when `audio_url` (else `audio_path`) is a text.
std::optional<AudioTrackSpec> read_song_track(const nlohmann::json& request);
// The mastering settings of `audioPlan`.
AudioMixPlan read_audio_mix_plan(const nlohmann::json& request);

struct ClipGeometry {
  uint32_t width = 0, height = 0;
  double fps = 0;
};
// The canvas: the request's `width` and `height` (whole numbers), the other side from 16:9 or 9:16
// by the clips' orientation, 1024x576 or 576x1024 without either; each side 384..1920 and even.
std::pair<uint32_t, uint32_t> render_canvas(const nlohmann::json& request,
                                            const std::vector<ClipGeometry>& clips);
// The request's whole `frame_rate`, else the clips' largest rounded rate, else 16; held 8..60.
uint32_t render_frame_rate(const nlohmann::json& request, const std::vector<ClipGeometry>& clips);
// "blur", "black" or "crop" as written (trimmed); anything else "blur".
std::string render_background_mode(const nlohmann::json& request);
// "fade", "dissolve", "none" or "hard_cut"; otherwise "hard_cut" for a music video, else "fade".
std::string render_transition_mode(const nlohmann::json& request);
// The first present of `transition_overlap`, `transition_duration`, `crossfade_sec`; 0.22 when
// it is not a number; held 0..0.75.
double render_transition_overlap(const nlohmann::json& request);
// `filename_prefix` made into a slug; "sivo_sequence" when that is empty or absent.
std::string render_filename_prefix(const nlohmann::json& request);

// A music video by `story_mode` (else `sequence_mode`) or by the words of the lower-cased prompt.
bool is_music_video_project(std::string_view lower_prompt, const nlohmann::json& request);

// One concat-list line for `path`: "file '<path>'\n", backslashes as "/", quotes as '\''.
std::string concat_list_line(std::string_view path);
// The eq/colorbalance filter of a grade (each value -100..100), or nothing for no grade.
std::optional<std::string> clip_grade_filter(double brightness, double contrast, double saturate,
                                             double temp);
// The ffmpeg expression of a keyframe track over `duration` seconds, its values held lo..hi.
std::string keyframe_expression(const std::vector<Keyframe>& track, double fallback, double duration,
                                double lo, double hi);

// A clip's target duration and source window for a probed duration `probed` (0 when unknown).
struct ClipTiming {
  double source_in = 0, source_out = 0, source_duration = 0.05, target = 0.05;
};
ClipTiming clip_timing(const ClipSpec& spec, double probed);

struct SegmentGraph {
  std::string graph;
  bool transformed = false;  // a keyframe track applied
  bool graded = false;       // a grade filter applied
};
SegmentGraph segment_filter_graph(const ClipSpec& spec, const ClipTiming& timing, uint32_t width,
                                  uint32_t height, uint32_t fps, std::string_view background);

// Crossfades join at least two clips unless the mode is "none" or "hard_cut".
bool uses_crossfade(size_t clips, std::string_view transition);
// The xfade graph over `targets.size()` inputs.
std::string crossfade_graph(const std::vector<double>& targets, double overlap);
// The output length: the input length less the overlaps of a fade or dissolve, at least 0.05.
double output_duration(const std::vector<double>& targets, std::string_view transition, double overlap);
// The audio graph over the tracks (ffmpeg inputs 1..n) ending in "[aout]".
std::string audio_mix_graph(const std::vector<AudioTrackSpec>& tracks, const AudioMixPlan& plan,
                            double duration);
// The limiter ceiling of the second loudness pass.
std::string second_pass_filter(const AudioMixPlan& plan);

}  // namespace sivo::media::music
