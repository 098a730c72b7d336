#include "media/watch/video_watch.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "core/json.h"
#include "core/public_fetch.h"
#include "core/text.h"
#include "media/image/media_state.h"
#include "media/ops/media_files.h"
#include "media/ops/media_tool.h"
#include "media/ops/video_tools.h"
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
  std::string page_url;
};

// The file to watch: one inside the media folders, or a direct address's bytes in the work folder.
Result<LocalCopy> resolve_video_source(server::AppState& state, const std::string& source,
                                       const fs::path& work) {
  if (!is_http_url(source)) {
    const auto path = resolve_media_file_path(source, media_roots(state));
    if (!path)
      return std::unexpected(
          Error{"that is not a video file in this device's media or uploads folders, and finding a video by "
                "its title "
                "needs a video site downloader, which is not installed here"});
    std::string stem = path->stem().string();
    return LocalCopy{*path, stem.empty() ? "video" : stem, ""};
  }
  if (!state.http_client) return std::unexpected(Error{"failed to fetch the video: no HTTP client"});
  PublicFetchRequest fetch;
  fetch.url = std::string(text::trim(source));
  fetch.max_bytes = kMaxDownloadBytes;
  fetch.total_timeout = std::chrono::seconds(180);
  // The node's one screen: every hop of the fetch is judged again.
  auto fetched = fetch_public_url(*state.http_client, std::move(fetch), server::outbound_policy(state));
  if (!fetched)
    return std::unexpected(Error{"could not resolve/download the video: " + fetched.error().message});
  const int status = fetched->response.head.status;
  if (status < 200 || status > 299)
    return std::unexpected(Error{fmt::format("could not resolve/download the video: HTTP {}", status)});
  const fs::path file = work / "video.download";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(fetched->response.body.data(), static_cast<std::streamsize>(fetched->response.body.size()));
    if (!out) return std::unexpected(Error{"download produced no playable file"});
  }
  std::string name = fetched->final_url.substr(fetched->final_url.find_last_of('/') + 1);
  name = name.substr(0, name.find_first_of("?#"));
  const std::string stem = fs::path(name).stem().string();
  return LocalCopy{file, stem.empty() ? "video" : stem, fetched->final_url};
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

  auto copy =
      co_await server::run_blocking_work(state, [&] { return resolve_video_source(state, source, *work); });
  if (!copy) co_return std::unexpected(copy.error());
  auto probed = co_await server::run_blocking_work(state, [&] { return probe_media_container(copy->path, env); });
  if (!probed) co_return std::unexpected(probed.error());
  if (!is_plain_video_container(probed->first))
    co_return std::unexpected(
        Error{fmt::format("that file is a '{}' container, not a plain video file (MP4, Matroska/WebM or "
                          "AVI), so it was not read",
                          probed->first)});

  VideoWatchReport report;
  report.duration_seconds = probed->second;
  report.title = copy->title;
  report.source = copy->page_url.empty() ? source : copy->page_url;

  // What is said: the audio as 16 kHz mono PCM, read by the speech road.
  if (services.transcribe) {
    const fs::path audio = *work / "audio.wav";
    auto cut = co_await server::run_blocking_work(state, [&] {
      return run_ffmpeg({"-y", "-protocol_whitelist", "file,pipe", "-i", copy->path.string(), "-vn",
                         "-acodec", "pcm_s16le", "-ar", "16000", "-ac", "1", audio.string()},
                        std::chrono::seconds(120), nullptr, env);
    });
    if (cut && cut->success) {
      auto heard = co_await services.transcribe(audio);
      if (heard && text::char_count(text::trim(*heard)) > 20)
        report.transcript = std::string(text::trim(*heard));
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
      return std::unexpected(Error{run.error().message == "ffmpeg timed out"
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
  std::string out;
  if (r.saw)
    out = fmt::format("I watched {} ({}).", title, length_text(r.duration_seconds));
  else
    out = fmt::format(
        "I could not SEE {} ({}) \u2014 {}. I did fetch it and read its own captions, so what follows is "
        "what is "
        "SAID in it, not what it looks like.",
        title, length_text(r.duration_seconds),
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
