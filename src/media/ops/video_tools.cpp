#include "media/ops/video_tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/process.h"
#include "core/text.h"

namespace sivo::media {
namespace {

namespace fs = std::filesystem;

constexpr const char* kWhitelist[] = {"-protocol_whitelist", "file,pipe"};

std::vector<std::string> reading(std::vector<std::string> before_input, const fs::path& input,
                                 std::vector<std::string> after) {
  before_input.insert(before_input.end(), std::begin(kWhitelist), std::end(kWhitelist));
  before_input.push_back("-i");
  before_input.push_back(input.string());
  before_input.insert(before_input.end(), after.begin(), after.end());
  return before_input;
}

uint64_t file_size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

}  // namespace

Result<MediaToolRun> run_ffmpeg(const std::vector<std::string>& args, std::chrono::seconds limit,
                                const std::shared_ptr<CancelToken>& cancel, const Env& env) {
  const auto program = find_program("ffmpeg", env);
  if (!program) return std::unexpected(Error{"ffmpeg is not installed on this system"});
  ProcessSpec spec;
  spec.program = *program;
  spec.args.push_back("-nostdin");
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.time_limit = limit;
  spec.cancel = cancel;
  spec.stderr_cap = size_t{64} << 10;
  spec.keep_tail = false;
  auto outcome = run_process(spec);
  if (!outcome) return std::unexpected(Error{"could not start ffmpeg: " + outcome.error().message});
  if (outcome->timed_out) return std::unexpected(Error{std::string(kMediaToolTimedOut)});
  if (outcome->cancelled) return std::unexpected(Error{"ffmpeg was stopped because its job ended"});
  MediaToolRun run;
  run.exit_code = outcome->exit_code;
  run.success = outcome->exit_code == 0 && outcome->signal == 0;
  run.out = std::move(outcome->out);
  run.err = std::move(outcome->err);
  return run;
}

std::string describe_media_tool_error(const MediaToolRun& run) { return run.out + run.err; }

std::string join_first_lines(std::string_view text, size_t count) {
  std::string out;
  size_t taken = 0;
  while (taken < count && !text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text::trim(text.substr(0, end));
    if (!line.empty()) {
      if (!out.empty()) out += " | ";
      out += line;
      ++taken;
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::optional<std::string> judge_luma_samples(std::string_view samples) {
  if (samples.size() < 1024)
    return fmt::format("decoder returned only {} luma samples (no complete video frame)", samples.size());
  unsigned lo = 255, hi = 0;
  double sum = 0, squares = 0;
  for (unsigned char c : samples) {
    lo = std::min<unsigned>(lo, c);
    hi = std::max<unsigned>(hi, c);
    sum += c;
    squares += static_cast<double>(c) * c;
  }
  const double n = static_cast<double>(samples.size());
  const double mean = sum / n;
  const double deviation = std::sqrt(std::max(0.0, squares / n - mean * mean));
  if (hi < 6 || lo > 249 || hi - lo < 3 || deviation < 0.35)
    return std::string("decoded frames are blank or effectively monochrome");
  return std::nullopt;
}

std::optional<std::string> validate_video_frames(const fs::path& video, const Env& env) {
  auto run = run_ffmpeg(reading({"-hide_banner", "-loglevel", "error"}, video,
                                {"-map", "0:v:0", "-vf", "scale=32:32:flags=area,format=gray", "-frames:v",
                                 "96", "-f", "rawvideo", "-pix_fmt", "gray", "pipe:1"}),
                        std::chrono::seconds(300), nullptr, env);
  if (!run) return "could not launch ffmpeg visual validation: " + run.error().message;
  if (!run->success) return "could not decode video frames: " + join_first_lines(run->err, 6);
  return judge_luma_samples(run->out);
}

Result<void> encode_video_mp4_normalized(const fs::path& input, const fs::path& output,
                                         std::optional<std::pair<uint32_t, uint32_t>> delivery,
                                         const Env& env) {
  std::vector<std::string> after{"-map", "0:v:0", "-map", "0:a?"};
  if (delivery) {
    after.push_back("-vf");
    after.push_back(
        fmt::format("scale={0}:{1}:force_original_aspect_ratio=increase:flags=lanczos,crop={0}:{1},setsar=1,"
                    "unsharp=5:5:0.24:5:5:0.0",
                    delivery->first, delivery->second));
  }
  for (const char* a : {"-af", "loudnorm=I=-16:TP=-1.5:LRA=11,alimiter=limit=0.841395:level=false", "-c:v",
                        "libx264", "-preset"})
    after.push_back(a);
  after.push_back(delivery ? "slow" : "medium");
  after.push_back("-crf");
  after.push_back(delivery ? "16" : "18");
  for (const char* a :
       {"-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k", "-ar:a", "48000", "-movflags", "+faststart"})
    after.push_back(a);
  after.push_back(output.string());
  auto run = run_ffmpeg(reading({"-y", "-hide_banner", "-loglevel", "error"}, input, std::move(after)),
                        std::chrono::seconds(1800), nullptr, env);
  if (!run) return std::unexpected(Error{"Could not encode native video as MP4: " + run.error().message});
  if (!run->success)
    return std::unexpected(Error{"Could not encode native video as MP4: " +
                                 join_first_lines(describe_media_tool_error(*run), 6)});
  return {};
}

std::string mini_sd_anchor_filter(const AnchorRequest& r) {
  const double z = std::clamp(r.zoom, 1.0, 1.12);
  auto scaled = [z](uint32_t side) {
    const double s = std::clamp(std::ceil(side * z), 0.0, 4294967295.0);
    uint64_t v = std::max<uint64_t>(static_cast<uint64_t>(s), side);
    return v - (v % 2);
  };
  return fmt::format(
      "scale={}:{}:force_original_aspect_ratio=increase,crop={}:{}:x='(in_w-out_w)*{:.4f}':y='(in_h-out_h)*{:"
      "."
      "4f}',setsar=1,format=rgb24",
      scaled(r.width), scaled(r.height), r.width, r.height, r.x, r.y);
}

Result<void> prepare_mini_sd_anchor(const AnchorRequest& r, const Env& env) {
  auto run = run_ffmpeg(reading({"-y", "-hide_banner", "-loglevel", "error"}, r.input,
                                {"-frames:v", "1", "-vf", mini_sd_anchor_filter(r), r.output.string()}),
                        std::chrono::seconds(300), nullptr, env);
  if (!run) return std::unexpected(Error{"Could not prepare mini-SD anchor: " + run.error().message});
  if (!run->success)
    return std::unexpected(
        Error{"Could not prepare mini-SD anchor: " + join_first_lines(describe_media_tool_error(*run), 6)});
  const uint64_t size = file_size_or_zero(r.output);
  if (size <= 63)
    return std::unexpected(Error{
        fmt::format("Mini-SD anchor encoder produced only {} bytes for '{}'", size, r.output.string())});
  return {};
}

Result<MediaToolRun> encode_image_sequence(const fs::path& pattern, const fs::path& output, double rate,
                                           double seconds, const std::string& filter, const Env& env) {
  return run_ffmpeg(
      reading({"-y", "-hide_banner", "-loglevel", "error", "-framerate", fmt::format("{:.6f}", rate),
               "-start_number", "0"},
              pattern,
              {"-t", fmt::format("{:.3f}", seconds), "-vf", filter, "-an", "-c:v", "libx264", "-preset",
               "medium", "-crf", "18", "-pix_fmt", "yuv420p", "-movflags", "+faststart", output.string()}),
      std::chrono::seconds(1800), nullptr, env);
}

}  // namespace sivo::media
