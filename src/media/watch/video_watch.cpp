#include "media/watch/video_watch.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>

#include "core/json.h"
#include "core/process.h"
#include "core/public_fetch.h"
#include "core/screening_proxy.h"
#include "core/text.h"
#include "media/image/media_state.h"
#include "media/ops/media_files.h"
#include "media/ops/media_tool.h"
#include "media/ops/video_gates.h"
#include "media/ops/video_tools.h"
#include "media/watch/speech_transcript.h"
#include "server/app_state.h"
#include "server/auth/crypto_kit.h"
#include "server/blocking_work.h"
#include "server/outbound_fetch.h"

namespace sivo::media {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr size_t kMaxDownloadBytes = size_t{300} << 20;

bool is_http_url(std::string_view text) {
  const std::string lower = text::ascii_lower(text::trim(text));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

struct LocalCopy {
  fs::path path;
  std::string title;
  std::string channel;
  std::string page_url;
  std::optional<double> duration;
};

constexpr std::string_view kFieldSeparator = "|SIVOFIELD|";
constexpr auto kDownloadLimit = std::chrono::seconds(180);

// The selector with every format held to those the downloader fetches itself, over HTTP through the
// proxy: an RTMP or RTSP stream would be handed to ffmpeg or another program that connects where it
// likes, past the screen.
std::string proxied_formats_only(std::string_view selector) {
  static constexpr std::string_view kProxied = "[protocol~='^(https?|m3u8(_native)?|http_dash_segments)$']";
  std::string out;
  for (const char c : selector) {
    if (c == '+' || c == '/') out += kProxied;
    out += c;
  }
  return out + std::string(kProxied);
}

constexpr auto kCaptionLimit = std::chrono::seconds(60);

std::string last_nonblank_line(std::string_view text) {
  std::string_view last;
  for (const std::string_view line : text::split_lines(text))
    if (!text::trim(line).empty()) last = text::trim(line);
  return std::string(last);
}

std::optional<double> number_of(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The downloader as a job's child: from its own folder under the allow-listed environment, every
// fetch through the job's screening proxy, no user configuration (which could name another proxy
// or a command to run), playlists of HLS fetched by the downloader itself so they pass the proxy too.
Result<ProcessOutcome> run_downloader(const fs::path& program, std::vector<std::string> args,
                                      const ScreeningProxy& proxy, const fs::path& work,
                                      std::chrono::seconds limit) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = {"--ignore-config", "--no-cache-dir", "--hls-prefer-native", "--proxy", proxy.url()};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.working_dir = work;
  spec.allow_listed_env = true;
  spec.env["HOME"] = work.string();
  spec.time_limit = limit;
  spec.stderr_cap = size_t{64} << 10;
  spec.keep_tail = true;
  auto outcome = run_process(spec);
  if (!outcome) return std::unexpected(Error{"failed to run yt-dlp: " + outcome.error().message});
  return outcome;
}

// The failure of a download: what the proxy's screen refused, else the downloader's last word.
std::string download_failure(const ScreeningProxy& proxy, const ProcessOutcome& run) {
  const auto refused = proxy.refusals();
  if (!refused.empty()) return "could not resolve/download the video: " + refused.back();
  const std::string line = last_nonblank_line(text::lossy_utf8(run.err));
  return "could not resolve/download the video: " + (line.empty() ? std::string("unknown error") : line);
}

// One download of `target` (an address or "ytsearch1:<words>"), at most 480 lines high and
// 300 MB, retried once with the simpler selector when the first one fails.
Result<LocalCopy> download_video(const fs::path& program, const std::string& target, const ScreeningProxy& proxy,
                                 const fs::path& work) {
  const std::string print_template =
      fmt::format("after_move:%(title)s{0}%(webpage_url)s{0}%(duration)s{0}%(filepath)s{0}%(channel,uploader)s",
                  kFieldSeparator);
  auto attempt = [&](const std::string& selector) {
    return run_downloader(program,
                          {"-f", selector, "--max-filesize", "300M", "--no-playlist", "--no-warnings",
                           "--no-simulate", "--print", print_template, "-o", (work / "video.%(ext)s").string(),
                           "--", target},
                          proxy, work, kDownloadLimit);
  };
  auto run = attempt(proxied_formats_only("bv*[height<=480]+ba/b[height<=480]/bv*[height<=480]/b/bv*"));
  if (!run) return std::unexpected(run.error());
  if (run->timed_out) return std::unexpected(Error{"video download timed out"});
  if (run->exit_code != 0) {
    run = attempt(proxied_formats_only("b[height<=480]/bv*[height<=480]/b/bv*"));
    if (!run) return std::unexpected(run.error());
    if (run->timed_out) return std::unexpected(Error{"video download timed out"});
    if (run->exit_code != 0) return std::unexpected(Error{download_failure(proxy, *run)});
  }
  std::string fields_line;
  for (const std::string_view line : text::split_lines(run->out))
    if (line.find(kFieldSeparator) != std::string_view::npos) fields_line = std::string(line);
  std::vector<std::string> fields;
  for (std::string_view rest = fields_line;;) {
    const size_t at = rest.find(kFieldSeparator);
    fields.emplace_back(text::trim(rest.substr(0, at)));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + kFieldSeparator.size());
  }
  fields.resize(5);
  LocalCopy copy;
  copy.title = fields[0];
  copy.page_url = fields[1];
  copy.duration = number_of(fields[2]);
  std::string channel = fields[4];
  while (!channel.empty() && channel.front() == '"') channel.erase(channel.begin());
  while (!channel.empty() && channel.back() == '"') channel.pop_back();
  copy.channel = channel == "NA" ? "" : channel;
  std::error_code ec;
  // The printed file counts only inside the job's folder.
  const fs::path printed = fields[3];
  if (!printed.empty() && fs::is_regular_file(printed, ec) &&
      fs::weakly_canonical(printed, ec).parent_path() == fs::weakly_canonical(work, ec))
    copy.path = printed;
  for (fs::directory_iterator it(work, ec), end; copy.path.empty() && !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("video.") && it->is_regular_file(ec)) copy.path = it->path();
  if (copy.path.empty()) return std::unexpected(Error{"download produced no playable file"});
  return copy;
}

// A file inside the caller's workspace: named relative to it or by a path within it; a name that
// leads out of it (by "..", a link or an absolute path elsewhere) is none.
std::optional<fs::path> workspace_file(const fs::path& workspace, std::string_view source) {
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(workspace, ec);
  if (ec || root.empty()) return std::nullopt;
  const fs::path named(source);
  const fs::path file = fs::weakly_canonical(named.is_absolute() ? named : root / named, ec);
  if (ec || !fs::is_regular_file(file, ec)) return std::nullopt;
  const auto [inside, rest] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  if (inside != root.end()) return std::nullopt;
  return file;
}

// The downloader the node runs: SIVO_YTDLP_BIN when set, else yt-dlp on PATH; none when neither is
// installed. One that other users may change is refused, never run.
Result<std::optional<fs::path>> find_downloader(const Env& env) {
  const std::string set(text::trim(env.get("SIVO_YTDLP_BIN").value_or("")));
  const auto found = find_program(set.empty() ? "yt-dlp" : set, env);
  if (!found) return std::optional<fs::path>();
  if (auto unsafe = unsafe_program_reason(*found))
    return std::unexpected(Error{"the video site downloader " + *unsafe});
  return std::optional<fs::path>(*found);
}

bool looks_like_file_path(std::string_view text) {
  return text.starts_with('/') || text.starts_with("~/") || text.starts_with("./") || text.starts_with("../");
}

// The file to watch: one inside the media folders; an address or a title goes to the downloader
// through the job's screening proxy.
Result<LocalCopy> resolve_video_source(server::AppState& state, const std::string& source, const fs::path& work,
                                       const std::optional<fs::path>& workspace,
                                       std::unique_ptr<ScreeningProxy>& proxy, const Env& env) {
  const bool address = is_http_url(source);
  if (!address) {
    std::optional<fs::path> path = resolve_media_file_path(source, media_roots(state));
    if (!path && workspace) path = workspace_file(*workspace, source);
    // A file of another kind is no video to watch in place: the text is looked for as a title.
    if (path && !has_video_file_extension(*path)) path.reset();
    if (path) {
      std::string stem = path->stem().string();
      return LocalCopy{*path, stem.empty() ? "video" : stem, "", "", std::nullopt};
    }
    // A path names a file, never a title to look for; files outside the media folders (and the
    // caller's workspace) stay unread.
    if (looks_like_file_path(source))
      return std::unexpected(Error{workspace ? "that is not a video file in this run's folder or this device's "
                                               "media or uploads folders"
                                             : "that is not a video file in this device's media or uploads folders"});
  }
  const OutboundPolicy policy = server::outbound_policy(state);
  if (address) {
    // The first address is judged before anything starts, so its refusal is said plainly.
    if (auto screened = validate_public_http_url(text::trim(source), policy); !screened)
      return std::unexpected(Error{"could not resolve/download the video: " + screened.error()});
  }
  auto downloader = find_downloader(env);
  if (!downloader) return std::unexpected(downloader.error());
  if (!*downloader)
    return std::unexpected(Error{"failed to run yt-dlp: no such program (SIVO_YTDLP_BIN, else yt-dlp on PATH)"});
  // The downloader's own size bound needs the server's word; the proxy's holds regardless.
  proxy = std::make_unique<ScreeningProxy>(policy, kMaxDownloadBytes + (size_t{20} << 20));
  if (auto started = proxy->start(); !started)
    return std::unexpected(Error{"could not resolve/download the video: " + started.error().message});
  return download_video(**downloader, address ? std::string(text::trim(source)) : "ytsearch1:" + source, *proxy,
                        work);
}

}  // namespace

std::string clean_caption_text(std::string_view raw) {
  std::vector<std::string> kept;
  for (std::string_view rest = raw; !rest.empty();) {
    const size_t nl = rest.find('\n');
    const std::string_view line = text::trim(rest.substr(0, nl));
    if (nl == std::string_view::npos)
      rest = {};
    else
      rest.remove_prefix(nl + 1);
    if (line.empty() || line == "WEBVTT" || line.starts_with("Kind:") || line.starts_with("Language:") ||
        line.starts_with("NOTE ") || line.find("-->") != std::string_view::npos ||
        std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    std::string plain;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '<') {
        const size_t close = line.find('>', i);
        if (close == std::string_view::npos) break;
        i = close;
        continue;
      }
      if (line[i] != '>') plain += line[i];
    }
    const std::string cleaned(text::trim(plain));
    if (cleaned.empty()) continue;
    const size_t from = kept.size() > 4 ? kept.size() - 4 : 0;
    if (std::find(kept.begin() + static_cast<std::ptrdiff_t>(from), kept.end(), cleaned) != kept.end()) continue;
    kept.push_back(cleaned);
  }
  std::string joined;
  for (const std::string& line : kept) joined += (joined.empty() ? "" : " ") + line;
  return std::string(text::trim(joined));
}

namespace {

// The page's own captions, fetched by the downloader through the job's proxy: an English track,
// a plain language tag before a regional one, the longer text between equals.
std::string fetch_captions(const fs::path& program, const std::string& page, const ScreeningProxy& proxy,
                           const fs::path& work) {
  (void)run_downloader(program,
                       {"--skip-download", "--write-auto-subs", "--write-subs", "--sub-langs",
                        "en,en-orig,en-US,en-GB", "--convert-subs", "srt", "--no-warnings", "-o",
                        (work / "subs.%(ext)s").string(), "--", page},
                       proxy, work, kCaptionLimit);
  std::string best, best_tag;
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string ext = text::ascii_lower(it->path().extension().string());
    if ((ext == ".srt" || ext == ".vtt") && it->is_regular_file(ec)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string cleaned = clean_caption_text(text::lossy_utf8(raw));
    if (cleaned.empty()) continue;
    const std::string tag = text::ascii_lower(file.stem().extension().string().substr(
        file.stem().extension().string().empty() ? 0 : 1));
    const bool regional = tag.find('-') != std::string::npos;
    const bool best_regional = best_tag.find('-') != std::string::npos;
    if (best.empty() || (best_regional && !regional) ||
        (regional == best_regional && cleaned.size() > best.size())) {
      best = std::move(cleaned);
      best_tag = tag;
    }
  }
  return text::char_count(text::trim(best)) > 40 ? best : std::string();
}

std::string slug_of(std::string_view title) {
  const std::string dashed = slugify_with_dashes(title);
  std::string out;
  size_t pieces = 0;
  for (std::string_view rest = dashed; !rest.empty() && pieces < 4;) {
    const size_t dash = rest.find('-');
    const std::string_view piece = rest.substr(0, dash);
    if (!piece.empty()) {
      if (!out.empty()) out += '-';
      out += piece;
      ++pieces;
    }
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  return out.empty() ? "video" : out;
}

std::string length_text(std::optional<double> duration) {
  if (!duration || *duration < 1) return "unknown length";
  const auto s = static_cast<uint64_t>(*duration);
  if (s >= 3600) return fmt::format("{}h{:02}m{:02}s", s / 3600, (s % 3600) / 60, s % 60);
  return fmt::format("{}m{:02}s", s / 60, s % 60);
}

}  // namespace

WatchRequest watch_request_from_args(const json& args) {
  WatchRequest request;
  if (!args.is_object()) return request;
  for (const char* key : {"source", "url", "query", "title", "video", "song"})
    if (auto v = args.find(key);
        v != args.end() && v->is_string() && !text::trim(v->get<std::string>()).empty()) {
      request.source = v->get<std::string>();
      break;
    }
  if (auto m = args.find("moments"); m != args.end() && m->is_number_integer())
    request.moments = static_cast<uint32_t>(std::clamp<int64_t>(m->get<int64_t>(), 0, 8));
  if (auto k = args.find("keep_frames"); k != args.end() && k->is_boolean())
    request.keep_frames = k->get<bool>();
  return request;
}

bool has_video_file_extension(const fs::path& file) {
  std::string extension = text::ascii_lower(file.extension().string());
  if (!extension.starts_with('.')) return false;
  extension.erase(0, 1);
  for (std::string_view known : {"mp4", "mov", "mkv", "webm", "avi", "m4v", "flv", "wmv", "mpeg", "mpg", "3gp", "ts"})
    if (extension == known) return true;
  return false;
}

std::string video_frame_rate(std::optional<double> duration, uint32_t count) {
  if (duration && *duration > 0.5)
    return fmt::format("{}/{}", count, static_cast<uint64_t>(std::max(*duration, 1.0)));
  return "1/5";
}

asio::awaitable<Result<VideoWatchReport>> watch_video(server::AppState& state, WatchRequest request,
                                                      const WatchServices& services) {
  const std::string source(text::trim(request.source));
  if (source.empty())
    co_return std::unexpected(Error{"no video source (a URL or a title/search query) was provided"});
  const LayeredEnv env = media_env(state);
  const MediaFolderRoots roots = media_roots(state);
  // The job's own folder: 0700 with an unguessable name inside the node's private temporary root.
  auto work =
      co_await server::run_blocking_work(state, [&] { return make_media_scratch_dir(state, "sivo-watch-"); });
  if (!work) co_return std::unexpected(Error{"cannot create work dir: " + work.error().message});
  struct Cleanup {
    fs::path folder;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
  } cleanup{*work};

  // The job's screening proxy, when the downloader runs; it ends before the folder is removed.
  std::unique_ptr<ScreeningProxy> proxy;
  struct ProxyStop {
    std::unique_ptr<ScreeningProxy>& proxy;
    ~ProxyStop() {
      if (proxy) proxy->stop();
    }
  } proxy_stop{proxy};
  auto copy = co_await server::run_blocking_work(
      state, [&] { return resolve_video_source(state, source, *work, request.workspace, proxy, env); });
  if (!copy) co_return std::unexpected(copy.error());
  auto probed = co_await server::run_blocking_work(state, [&] { return probe_media_container(copy->path, env); });
  if (!probed) co_return std::unexpected(probed.error());
  if (!is_plain_video_container(probed->first))
    co_return std::unexpected(
        Error{fmt::format("that file is a '{}' container, not a plain video file (MP4, Matroska/WebM or "
                          "AVI), so it was not read",
                          probed->first)});

  VideoWatchReport report;
  report.duration_seconds = copy->duration ? copy->duration : probed->second;
  report.title = copy->title;
  if (!copy->channel.empty()) report.channel = copy->channel;
  report.source = copy->page_url.empty() ? source : copy->page_url;

  // What is said: the page's own captions when the downloader can fetch them, else the audio as
  // 16 kHz mono PCM read by the speech lane, else by whisper.cpp, else by the node's own voice
  // road.
  if (proxy && is_http_url(report.source)) {
    if (auto downloader = find_downloader(env); downloader && *downloader)
      report.transcript = co_await server::run_blocking_work(
          state, [&] { return fetch_captions(**downloader, report.source, *proxy, *work); });
  }
  if (report.transcript.empty()) {
    struct SpeechRoads {
      bool lane = false;
      std::optional<WhisperCpp> whisper;
    };
    const SpeechRoads roads = co_await server::run_blocking_work(state, [&] {
      return SpeechRoads{speech_lane_possible(state), find_whisper_cpp(env, speech_model_folders(state))};
    });
    if (roads.lane || roads.whisper || services.transcribe) {
      const fs::path audio = *work / "audio.wav";
      auto cut = co_await server::run_blocking_work(state, [&] {
        return run_ffmpeg({"-y", "-protocol_whitelist", "file,pipe", "-i", copy->path.string(), "-vn",
                           "-acodec", "pcm_s16le", "-ar", "16000", "-ac", "1", audio.string()},
                          std::chrono::seconds(120), nullptr, env);
      });
      if (cut && cut->success) {
        if (roads.lane) report.transcript = co_await transcribe_on_speech_lane(state, audio);
        if (report.transcript.empty() && roads.whisper)
          report.transcript = co_await server::run_blocking_work(
              state, [&] { return transcribe_with_whisper_cpp(*roads.whisper, audio, *work); });
        if (report.transcript.empty() && services.transcribe) {
          auto heard = co_await services.transcribe(audio);
          if (heard && text::char_count(text::trim(*heard)) > 20)
            report.transcript = std::string(text::trim(*heard));
        }
      }
    }
  }

  // What is seen: frames sampled across the clip.
  const uint32_t count = std::clamp<uint32_t>(request.moments == 0 ? 4 : request.moments, 1, 8);
  auto frames = co_await server::run_blocking_work(state, [&]() -> Result<std::vector<fs::path>> {
    auto run =
        run_ffmpeg({"-y", "-loglevel", "error", "-protocol_whitelist", "file,pipe", "-i", copy->path.string(),
                    "-vf", "fps=" + video_frame_rate(report.duration_seconds, count) + ",scale=512:-1",
                    "-frames:v", std::to_string(count), (*work / "frame_%03d.jpg").string()},
                   std::chrono::seconds(60), nullptr, env);
    if (!run)
      return std::unexpected(Error{run.error().message == kMediaToolTimedOut
                                       ? "frame extraction timed out"
                                       : "failed to run ffmpeg: " + run.error().message});
    if (!run->success)
      return std::unexpected(Error{"frame extraction failed: " + std::string(text::trim(run->err))});
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(*work, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with("frame_") && name.ends_with(".jpg")) found.push_back(it->path());
    }
    std::sort(found.begin(), found.end());
    if (found.empty()) return std::unexpected(Error{"no frames could be extracted from the video"});
    return found;
  });
  if (!frames) {
    report.vision_failure = frames.error().message;
  } else {
    report.frames_sampled = static_cast<uint32_t>(frames->size());
    if (request.keep_frames) {
      report.still_urls = co_await server::run_blocking_work(state, [&] {
        std::vector<std::string> urls;
        const fs::path uploads = uploads_dir(roots);
        std::error_code ec;
        fs::create_directories(uploads, ec);
        if (ec) return urls;
        std::string hex = server::auth::uuid_v4();
        hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
        for (size_t i = 0; i < frames->size(); ++i) {
          const std::string name =
              fmt::format("watch-{}-{}-{:02}.jpg", slug_of(report.title.value_or("")), hex, i + 1);
          // A fresh name never overwrites a file already there.
          if (fs::copy_file((*frames)[i], uploads / name, fs::copy_options::none, ec))
            urls.push_back(std::string(kUploadsUrlPrefix) + name);
        }
        return urls;
      });
    }
    if (services.describe_frames) {
      auto described = co_await services.describe_frames(*frames, report.title.value_or(""));
      if (described) {
        report.description = *described;
        report.saw = true;
      } else {
        report.vision_failure = described.error().message;
      }
    } else {
      report.vision_failure = "no vision model is installed on this device";
    }
  }
  if (!report.saw && text::trim(report.transcript).empty() && report.still_urls.empty())
    co_return std::unexpected(Error{report.vision_failure.value_or("the vision lane is unavailable") +
                                    ", and the video has no captions to read either"});
  co_return report;
}

std::string format_video_watch_report(const VideoWatchReport& r, size_t limit) {
  const std::string title = r.title && !r.title->empty() ? "\"" + *r.title + "\"" : "that video";
  const std::string channel = r.channel && !r.channel->empty() ? " by " + *r.channel : "";
  std::string out;
  if (r.saw)
    out = fmt::format("I watched {}{} ({}).", title, channel, length_text(r.duration_seconds));
  else
    out = fmt::format(
        "I could not SEE {} ({}) \u2014 {}. I did fetch it and read its own captions, so what follows is "
        "what is "
        "SAID in it, not what it looks like.",
        title + channel, length_text(r.duration_seconds),
        r.vision_failure.value_or("no vision model is installed on this device"));
  if (!r.source.empty()) out += "\nSource: " + r.source;
  if (r.saw && r.description)
    out += fmt::format("\n\nWhat I saw ({} frames sampled across the video): {}", r.frames_sampled,
                       *r.description);
  std::string transcript(text::trim(r.transcript));
  if (text::char_count(transcript) > limit) {
    transcript = std::string(text::utf8_prefix_chars(transcript, limit));
    if (const size_t blank = transcript.rfind(' '); blank != std::string::npos) transcript.resize(blank);
    transcript += " \u2026";
  }
  if (!transcript.empty())
    out += "\n\nWhat is said/sung in it (from the video's own captions):\n" + transcript;
  if (!r.still_urls.empty()) {
    out += "\n\nSaved stills from those moments, in order, usable as <img src> on a page:";
    for (const std::string& url : r.still_urls) out += "\n" + url;
  }
  return out;
}

}  // namespace sivo::media
