#include "media/music/render/video_project_render.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include "media/music/render/render_spec.h"
#include "media/ops/media_export.h"
#include "media/ops/media_files.h"
#include "media/ops/media_tool.h"
#include "media/ops/video_tools.h"
#include "server/auth/crypto_kit.h"

namespace sivo::media::music {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::chrono::seconds kEncodeLimit{900};
constexpr std::chrono::seconds kRemuxLimit{300};

Result<json> fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

// The scratch folder of one render, removed with everything in it when the render ends.
class ScratchFolder {
 public:
  explicit ScratchFolder(fs::path path) : path_(std::move(path)) {}
  ~ScratchFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Every input ffmpeg reads is a local file: no other protocol, whatever the file names inside.
void add_input(std::vector<std::string>& args, const fs::path& file) {
  args.insert(args.end(), {"-protocol_whitelist", "file,pipe", "-i", file.string()});
}

json track_json(const AudioTrackSpec& track, const fs::path& path) {
  return {{"path", path.string()},
          {"kind", track.kind},
          {"timeline_start", track.timeline_start},
          {"source_in", track.source_in},
          {"duration", track.duration ? json(*track.duration) : json(nullptr)},
          {"volume", track.volume},
          {"pan", track.pan},
          {"fade_in", track.fade_in},
          {"fade_out", track.fade_out}};
}

// Resolves every track reference inside the media folders, or fails with the Part's messages.
Result<std::vector<std::pair<AudioTrackSpec, fs::path>>> resolve_tracks(const json& request,
                                                                        const MediaFolderRoots& roots,
                                                                        const Env& env) {
  std::vector<std::pair<AudioTrackSpec, fs::path>> tracks;
  for (AudioTrackSpec& track : read_audio_clip_tracks(request)) {
    auto path = resolve_media_reference_path(track.reference, roots, env);
    if (!path) return std::unexpected(Error{"audio clip was not found locally: " + track.reference});
    tracks.emplace_back(std::move(track), *path);
  }
  if (!tracks.empty()) return tracks;
  if (auto song = read_song_track(request)) {
    auto path = resolve_media_reference_path(song->reference, roots, env);
    if (!path) return std::unexpected(Error{"audio was not found locally: " + song->reference});
    tracks.emplace_back(std::move(*song), *path);
  }
  return tracks;
}

}  // namespace

Result<fs::path> ensure_sequence_output_dir(const MediaFolderRoots& roots) {
  const fs::path folder = media_outputs_dir(roots);
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return folder;
  // Made once, and once more when that fails (another writer may have been making it).
  for (int attempt = 0; attempt < 2; ++attempt) {
    ec.clear();
    fs::create_directories(folder, ec);
    if (!ec && fs::is_directory(folder, ec)) return folder;
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
  }
  return std::unexpected(Error{"could not create sequence output directory: " + ec.message()});
}

Status write_concat_list(const fs::path& list, const std::vector<fs::path>& segments) {
  errno = 0;
  std::ofstream out(list, std::ios::binary | std::ios::trunc);
  for (const fs::path& segment : segments) out << concat_list_line(segment.string());
  out.flush();
  // The stream keeps no reason of its own; the system's, from the call that failed, is the one told.
  if (!out)
    return std::unexpected(
        Error{"could not write sequence concat file: " +
              std::string(errno != 0 ? std::strerror(errno) : "the list could not be written")});
  return {};
}

Result<json> render_video_project(const json& request, const MediaFolderRoots& roots, const Env& env,
                                  const std::shared_ptr<CancelToken>& cancel) {
  const std::vector<ClipEntry> entries = read_clip_entries(request);
  if (entries.empty()) return fail("at least one clip path is required to render a video project");

  // Only files inside the media folders that read as plain media files: a path elsewhere, a
  // playlist or a concat list named as a clip is "not found".
  std::vector<fs::path> paths;
  for (const ClipEntry& entry : entries) {
    auto path = resolve_media_reference_path(entry.reference, roots, env);
    if (!path) return fail("clip was not found locally: " + entry.reference);
    paths.push_back(*path);
  }
  std::vector<MediaGeometry> probes;
  std::vector<ClipGeometry> geometry;
  for (const fs::path& path : paths) {
    auto probe = probe_media_with_ffprobe(path, env);
    if (!probe) return std::unexpected(probe.error());
    probes.push_back(*probe);
    geometry.push_back({probe->width, probe->height, probe->fps});
  }

  const auto [width, height] = render_canvas(request, geometry);
  const uint32_t fps = render_frame_rate(request, geometry);
  const std::string background = render_background_mode(request);
  const std::string transition = render_transition_mode(request);
  const double overlap = render_transition_overlap(request);
  auto tracks = resolve_tracks(request, roots, env);
  if (!tracks) return std::unexpected(tracks.error());
  const AudioMixPlan plan = read_audio_mix_plan(request);

  auto folder = ensure_sequence_output_dir(roots);
  if (!folder) return std::unexpected(folder.error());
  // A fresh name each render: two renders in the same second never write over each other.
  const std::string filename = make_unique_file_name(render_filename_prefix(request), "mp4");
  const fs::path output = *folder / filename;

  std::error_code ec;
  const fs::path scratch_path =
      fs::temp_directory_path(ec) / ("sivora_sequence_" + server::auth::uuid_v4_simple());
  if (!ec) fs::create_directories(scratch_path, ec);
  if (ec) return fail("could not create temp sequence directory: " + ec.message());
  const ScratchFolder scratch(scratch_path);

  std::vector<ClipTiming> timings;
  std::vector<double> targets;
  double input_duration = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    timings.push_back(clip_timing(entries[i].spec, probes[i].duration_seconds));
    targets.push_back(timings.back().target);
    input_duration += timings.back().target;
  }

  json clips = json::array();
  std::vector<fs::path> segments;
  for (size_t i = 0; i < entries.size(); ++i) {
    const fs::path segment = scratch.path() / fmt::format("segment_{:03}.mp4", i);
    const SegmentGraph graph =
        segment_filter_graph(entries[i].spec, timings[i], width, height, fps, background);
    std::vector<std::string> args{"-y", "-hide_banner", "-loglevel", "error"};
    add_input(args, paths[i]);
    args.insert(args.end(), {"-filter_complex", graph.graph, "-map", "[v]", "-an", "-c:v", "libx264",
                             "-preset", "veryfast", "-crf", "18", "-pix_fmt", "yuv420p", "-movflags",
                             "+faststart", segment.string()});
    auto run = run_ffmpeg(args, kEncodeLimit, cancel, env);
    if (!run) return std::unexpected(run.error());
    if (!run->success)
      return fail(fmt::format("ffmpeg segment normalize failed for '{}': {}", paths[i].string(), run->err));
    segments.push_back(segment);
    clips.push_back({{"path", paths[i].string()},
                     {"width", probes[i].width},
                     {"height", probes[i].height},
                     {"original_source_duration", probes[i].duration_seconds},
                     {"source_duration", timings[i].source_duration},
                     {"source_in", timings[i].source_in},
                     {"source_out", timings[i].source_out},
                     {"duration", timings[i].target},
                     {"transform_keyframes_applied", graph.transformed},
                     {"color_grade_applied", graph.graded}});
  }

  const fs::path joined = scratch.path() / "sequence_concat.mp4";
  if (uses_crossfade(segments.size(), transition)) {
    std::vector<std::string> args{"-y", "-hide_banner", "-loglevel", "error"};
    for (const fs::path& segment : segments) add_input(args, segment);
    args.insert(args.end(), {"-filter_complex", crossfade_graph(targets, overlap), "-map", "[v]", "-an",
                             "-c:v", "libx264", "-preset", "medium", "-crf", "17", "-pix_fmt", "yuv420p",
                             "-movflags", "+faststart", joined.string()});
    auto run = run_ffmpeg(args, kEncodeLimit, cancel, env);
    if (!run) return std::unexpected(run.error());
    if (!run->success) return fail("ffmpeg crossfade assembly failed: " + run->err);
  } else {
    const fs::path list = scratch.path() / "sequence.ffconcat";
    if (auto written = write_concat_list(list, segments); !written) return std::unexpected(written.error());
    auto run =
        run_ffmpeg({"-y", "-hide_banner", "-loglevel", "error", "-f", "concat", "-safe", "0",
                    "-protocol_whitelist", "file,pipe", "-i", list.string(), "-c", "copy", joined.string()},
                   kEncodeLimit, cancel, env);
    if (!run) return std::unexpected(run.error());
    if (!run->success) return fail("ffmpeg concat failed: " + run->err);
  }

  const double duration = output_duration(targets, transition, overlap);
  const std::string length = fmt::format("{:.3f}", duration);
  int passes = 0;
  Result<MediaToolRun> final_run = MediaToolRun{};
  if (tracks->empty()) {
    final_run = run_ffmpeg({"-y", "-hide_banner", "-loglevel", "error", "-protocol_whitelist", "file,pipe",
                            "-i", joined.string(), "-c", "copy", "-movflags", "+faststart", output.string()},
                           kRemuxLimit, cancel, env);
  } else {
    passes = plan.normalize ? 2 : 1;
    std::vector<AudioTrackSpec> specs;
    for (const auto& [spec, path] : *tracks) specs.push_back(spec);
    std::vector<std::string> args{"-y", "-hide_banner", "-loglevel", "error"};
    add_input(args, joined);
    for (const auto& [spec, path] : *tracks) add_input(args, path);
    const fs::path premaster = scratch.path() / "sequence_lossless_premaster.mov";
    args.insert(args.end(), {"-filter_complex", audio_mix_graph(specs, plan, duration), "-map", "0:v:0",
                             "-map", "[aout]", "-c:v", "copy", "-c:a", plan.normalize ? "pcm_s24le" : "aac",
                             "-t", length, "-movflags", "+faststart"});
    if (!plan.normalize) args.insert(args.end(), {"-b:a", "192k"});
    args.push_back(plan.normalize ? premaster.string() : output.string());
    final_run = run_ffmpeg(args, kEncodeLimit, cancel, env);
    if (plan.normalize && final_run) {
      if (!final_run->success) {
        final_run->err = "lossless premaster failed: " + final_run->err;
      } else if (!fs::is_regular_file(premaster, ec)) {
        return fail("lossless premaster completed without producing its output");
      } else {
        final_run = run_ffmpeg({"-y",
                                "-hide_banner",
                                "-loglevel",
                                "error",
                                "-protocol_whitelist",
                                "file,pipe",
                                "-i",
                                premaster.string(),
                                "-map",
                                "0:v:0",
                                "-map",
                                "0:a:0",
                                "-c:v",
                                "copy",
                                "-af",
                                second_pass_filter(plan),
                                "-c:a",
                                "aac",
                                "-b:a",
                                "192k",
                                "-t",
                                length,
                                "-movflags",
                                "+faststart",
                                output.string()},
                               kEncodeLimit, cancel, env);
      }
    }
  }
  if (!final_run) return std::unexpected(final_run.error());
  if (!final_run->success) return fail("ffmpeg finalization failed: " + final_run->err);
  if (!fs::is_regular_file(output, ec)) return fail("sequence finalization did not produce an output video");

  json audio_tracks = json::array();
  for (const auto& [spec, path] : *tracks) audio_tracks.push_back(track_json(spec, path));
  return json{{"ok", true},
              {"filename", filename},
              {"path", output.string()},
              {"url", std::string(kMediaOutputsUrlPrefix) + filename},
              {"width", width},
              {"height", height},
              {"frame_rate", fps},
              {"background_mode", background},
              {"transition_mode", transition},
              {"transition_overlap", overlap},
              {"audio_attached", !tracks->empty()},
              {"audio_track_count", tracks->size()},
              {"audio_sample_rate", tracks->empty() ? 0 : 48000},
              {"mastering_passes", passes},
              {"lossless_premaster", passes == 2},
              {"audio_mix",
               {{"master_gain", plan.master_gain},
                {"normalize", plan.normalize},
                {"loudness_target", plan.loudness_target},
                {"true_peak_ceiling", plan.true_peak_ceiling},
                {"ducking", plan.ducking},
                {"duck_db", plan.duck_db}}},
              {"audio_tracks", std::move(audio_tracks)},
              {"clip_count", entries.size()},
              {"input_duration_seconds", input_duration},
              {"estimated_output_seconds", duration},
              {"clips", std::move(clips)}};
}

}  // namespace sivo::media::music
