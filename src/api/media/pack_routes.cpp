#include "api/media/pack_routes.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "api/common/json_body.h"
#include "api/models/model_download_job.h"
#include "core/http_reason.h"
#include "core/json.h"
#include "core/log.h"
#include "core/request_context.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "http/async_http_stream.h"
#include "http/event_stream.h"
#include "http/query_params.h"
#include "lanes/media_model_packs.h"
#include "media/image/image_catalog.h"
#include "media/image/image_server.h"
#include "media/image/image_server_files.h"
#include "media/image/image_status.h"
#include "media/image/media_models.h"
#include "media/image/media_state.h"
#include "media/video/device_pack_policy.h"
#include "media/video/video_catalog.h"
#include "server/app_state.h"
#include "server/auth/crypto_kit.h"
#include "server/blocking_work.h"
#include "server/settings_json.h"

namespace sivo::api::media_routes {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using nlohmann::json;

constexpr double kGiB = 1073741824.0;
constexpr uint64_t kMiB = 1048576;

const lanes::MediaModelPack* find_media_pack(std::string_view id) {
  for (const auto& pack : lanes::media_model_packs())
    if (pack.id == id) return &pack;
  return nullptr;
}

double round_half_away(double v) { return v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5); }

// Any file of the checkpoints or diffusion-model folders named as an LTX video model.
bool ltx_video_files_present(const fs::path& root) {
  for (const char* sub : {"checkpoints", "diffusion_models"}) {
    std::error_code ec;
    for (fs::directory_iterator it(root / "models" / sub, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file(ec) && media::is_ltx_model(it->path().filename().string())) return true;
  }
  return false;
}

std::string image_hint(lanes::MediaModelFiles& files, const fs::path& root, bool pro_ready,
                       const std::vector<std::string>& checkpoints) {
  const bool q = files.resolve_qwen_image_files_any().has_value();
  const bool e = media::resolve_qwen_image_edit_files(root).has_value();
  const bool l8 = files.find_qwen_lightning8_lora().has_value();
  const bool l8e = files.find_qwen_edit_lightning8_lora().has_value();
  const bool s4 = files.find_qwen_image_4step_model().has_value();
  const bool la = l8 || files.find_qwen_lightning4_lora().has_value();
  const bool d = files.find_qwen_image_distill_model().has_value();
  if (!q) {
    if (!checkpoints.empty()) return "SDXL checkpoints are available now.";
    if (media::resolve_flux_files(root))
      return "Flux is available, but Qwen Image or SDXL packs will make setup easier.";
    return "Install an image pack to make generation work on a fresh device.";
  }
  if (!e) {
    if (l8)
      return "Qwen Image 8-step Lightning will be preferred for cleaner text-heavy and technical prompts, "
             "while "
             "faster 4-step lanes stay available for previews.";
    if (s4 || la)
      return "Qwen Image Lightning will be preferred for faster text-heavy and technical prompts.";
    if (d) return "Qwen Image Distill will be preferred for faster text-heavy and technical prompts.";
    return "Qwen Image 2512 will be preferred for text-heavy and technical prompts.";
  }
  if (pro_ready) {
    if (l8 || l8e)
      return "Qwen Image 2512 will prefer the stronger 8-step Lightning lane for cleaner stills when "
             "available, use "
             "4-step Lightning for faster director frames, and hand reference-image edits to Qwen Image Edit "
             "2511.";
    return "Qwen Image 2512 will use the stronger bf16 quality add-on when available, and Qwen Image Edit "
           "2511 will "
           "handle reference-image edits.";
  }
  if (s4 || la)
    return "Qwen Image Lightning will be used for faster previews and director frames, and Qwen Image Edit "
           "will "
           "handle reference-image edits.";
  if (d)
    return "Qwen Image Distill will be used for faster still generation, and Qwen Image Edit will handle "
           "reference-image edits.";
  return "Qwen Image 2512 will be preferred for text-heavy prompts, and Qwen Image Edit will handle "
         "reference-image "
         "edits.";
}

}  // namespace

json media_pack_listing(const fs::path& root) {
  lanes::MediaModelFiles files(root, {});
  const bool pro_ready = files.media_pack_installed("qwen-image-pro");
  const bool wan_pro_ready = files.media_pack_installed("wan-video-pro");
  const bool wan_lite_ready = files.media_pack_installed("wan-video-lite");
  const std::vector<std::string> checkpoints = media::list_installed_checkpoints(root);
  json packs = json::array();
  for (const auto& pack : lanes::media_model_packs()) {
    const json missing = files.missing_pack_files(pack.id);
    uint64_t missing_bytes = 0;
    for (const auto& file : pack.files)
      for (const auto& m : missing)
        if (m["subdir"] == file.subdir && m["filename"] == file.filename) missing_bytes += file.min_bytes;
    const int64_t total = static_cast<int64_t>(pack.files.size());
    packs.push_back(
        {{"id", pack.id},
         {"kind", pack.kind},
         {"title", pack.title},
         {"summary", pack.summary},
         {"recommended_for", pack.recommended_for},
         {"installed", missing.empty()},
         {"ready", files.media_pack_installed(pack.id)},
         {"installed_assets", std::max<int64_t>(0, total - static_cast<int64_t>(missing.size()))},
         {"total_assets", total},
         {"download_gb", round_half_away(static_cast<double>(missing_bytes) / kGiB * 10.0) / 10.0},
         {"missing_assets", missing}});
  }
  const json image = {
      {"qwen_image_ready", files.resolve_qwen_image_files_any().has_value()},
      {"qwen_image_edit_ready", media::resolve_qwen_image_edit_files(root).has_value()},
      {"qwen_image_pro_ready", pro_ready},
      {"flux_ready", media::resolve_flux_files(root).has_value()},
      {"sdxl_checkpoints", checkpoints},
      {"refiner_ready", files.file_present("checkpoints", "sd_xl_refiner_1.0.safetensors")},
      {"upscale_ready", media::resolve_upscale_model(root, "RealESRGAN_x4plus.pth").has_value()},
      {"auto_hint", image_hint(files, root, pro_ready, checkpoints)}};
  const std::string auto_type = files.wan_14b_files_present(false)    ? "wan"
                                : files.wan_lite_files_present(false) ? "wan5b"
                                                                      : "ltx";
  const json video = {{"wan_video_pro_ready", wan_pro_ready},
                      {"wan_video_lite_ready", wan_lite_ready},
                      {"ltx_ready", ltx_video_files_present(root)},
                      {"auto_model_type", auto_type}};
  return {{"root", root.string()},
          {"packs", std::move(packs)},
          {"engines", {{"image", image}, {"video", video}}}};
}

fs::path pack_partial_path(const fs::path& destination) {
  fs::path partial = destination;
  partial.replace_extension("download");
  return partial;
}

std::optional<uint64_t> content_range_total(std::string_view value) {
  const std::string_view v = text::trim(value);
  const size_t slash = v.rfind('/');
  if (!v.starts_with("bytes ") || slash == std::string_view::npos) return std::nullopt;
  const std::string_view total = v.substr(slash + 1);
  if (total.empty() || total.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (const char c : total) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

namespace {

// One install's lines and its context.
struct InstallRun {
  server::AppState& state;
  const lanes::MediaModelPack& pack;
  std::string install_id;
  fs::path root;
  std::shared_ptr<HttpClient> client;
  std::shared_ptr<std::atomic<bool>> cancel;
  http::EventSender lines;
  models::HubOrigins hub;
  RequestContext ctx;  // the owner who asked: the settings the install changes are theirs

  json base(const char* status) const {
    return {{"status", status}, {"install_id", install_id}, {"pack_id", pack.id}};
  }
};

// Hands one line on; a client that went away changes nothing (the install goes on to its end).
// (Each awaitable below is named before it is awaited: no temporary lives across a suspension.)
awaitable<void> send_line(http::EventSender& lines, std::string text) {
  auto sending = lines.send(std::move(text));
  (void)co_await std::move(sending);
}

double whole_percent(size_t index, size_t count) {
  return round_half_away(static_cast<double>(index) / static_cast<double>(count) * 100.0);
}

// Where the asset's next bytes come from: the answer's head after the hub's redirects, each hop
// an address of the hub.
struct OpenedDownload {
  std::unique_ptr<http::AsyncHttpStream> stream;
  HttpHead head;
  std::string error;  // set when nothing was opened
};

awaitable<OpenedDownload> open_download(HttpClient& client, const models::HubOrigins& hub, std::string url,
                                        uint64_t offset) {
  const auto executor = co_await asio::this_coro::executor;
  OpenedDownload opened;
  for (int hop = 0; hop <= 10; ++hop) {
    if (!models::download_address_allowed(hub, url)) {
      opened.error = "download failed: " + url + " is not an address of the model hub";
      co_return opened;
    }
    HttpRequest request;
    request.url = url;
    request.headers.emplace_back("User-Agent", "Sivo/1.0");
    if (offset > 0) request.headers.emplace_back("Range", fmt::format("bytes={}-", offset));
    request.follow_redirects = false;
    request.no_proxy = is_loopback_url(url);
    request.total_timeout = std::chrono::seconds(7200);
    request.receive_buffer_bytes = size_t{1} << 20;
    auto stream = std::make_unique<http::AsyncHttpStream>(client, std::move(request), executor);
    auto next = stream->next();
    http::AsyncHttpStream::Event first = co_await std::move(next);
    if (auto* error = std::get_if<HttpError>(&first)) {
      opened.error = "download failed: " + error->message;
      co_return opened;
    }
    auto* head = std::get_if<HttpHead>(&first);
    if (head == nullptr) {
      opened.error = "download failed: the answer had no head";
      co_return opened;
    }
    if (head->status >= 300 && head->status < 400) {
      const auto location = head->header("location");
      if (!location) {
        opened.error =
            fmt::format("download failed with HTTP {} {}", head->status, http_reason_phrase(head->status));
        co_return opened;
      }
      url = models::resolve_location(url, *location);
      continue;
    }
    opened.stream = std::move(stream);
    opened.head = *head;
    co_return opened;
  }
  opened.error = "download failed: more than 10 redirects";
  co_return opened;
}

std::optional<uint64_t> header_u64(const HttpHead& head, std::string_view name) {
  const auto value = head.header(name);
  if (!value) return std::nullopt;
  const std::string_view v = text::trim(*value);
  if (v.empty() || v.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (const char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// The partial file (its descriptor closed here, after a sync) moved into place.
std::optional<std::string> finish_partial(int fd, const fs::path& partial, const fs::path& destination,
                                          const std::string& filename) {
  if (fd >= 0) {
    if (::fsync(fd) != 0) {
      const std::string reason = std::strerror(errno);
      ::close(fd);
      return fmt::format("sync failed for {}: {}", filename, reason);
    }
    ::close(fd);
  }
  std::error_code ec;
  fs::rename(partial, destination, ec);
  if (ec) return fmt::format("install failed for {}: {}", filename, ec.message());
  return std::nullopt;
}

// The blocking steps of one asset's download, each run on the blocking pool.
struct AssetFiles {
  fs::path destination;
  fs::path partial;
  // The folder made; the reason it could not be, else empty.
  std::string prepare() const {
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    return ec ? ec.message() : std::string();
  }
  uint64_t partial_size() const {
    std::error_code ec;
    const auto size = fs::file_size(partial, ec);
    return ec ? uint64_t{0} : size;
  }
  void drop_partial() const {
    std::error_code ec;
    fs::remove(partial, ec);
  }
  // The partial file opened for appending or from the start; the errno text when it cannot be.
  std::pair<int, std::string> open_partial(bool append) const {
    const int fd =
        ::open(partial.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
    return {fd, fd < 0 ? std::string(std::strerror(errno)) : std::string()};
  }
};

std::string write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? std::string(std::strerror(errno)) : std::string("no space left on the device");
    done += static_cast<size_t>(n);
  }
  return {};
}

// What one transfer has done so far. It lives on the heap, and the coroutine reaches it through
// one pointer: the compiler keeps coroutine locals that a lambda captured by reference apart from
// their later reads.
struct Transfer {
  int fd = -1;
  uint64_t downloaded = 0;
  uint64_t expected = 0;
  bool cancelled = false;
};

// A resuming or downloading line of a transfer.
json progress_line(json line, const char* status, const Transfer& t, size_t index, size_t count,
                   uint64_t min_bytes) {
  line["status"] = status;
  const double asset_pct =
      t.expected == 0 ? 0.0 : static_cast<double>(t.downloaded) / static_cast<double>(t.expected) * 100.0;
  line["asset_progress_pct"] = asset_pct;
  line["progress_pct"] =
      std::clamp((asset_pct / 100.0 + static_cast<double>(index) - 1.0) / static_cast<double>(count) * 100.0,
                 0.0, 100.0);
  line["downloaded_bytes"] = t.downloaded;
  line["total_bytes"] = t.expected;
  line["downloaded_mb"] = t.downloaded / kMiB;
  line["total_mb"] =
      (std::string_view(status) == "resuming" ? t.expected : std::max(t.expected, min_bytes)) / kMiB;
  return line;
}

// One asset downloaded into place. The last line sent says how it ended; true when the asset is in
// place and the install goes on.
awaitable<bool> install_asset(InstallRun& run, const lanes::MediaPackFile& file, size_t index, size_t count) {
  const AssetFiles files{run.root / "models" / file.subdir / file.filename,
                         pack_partial_path(run.root / "models" / file.subdir / file.filename)};
  json line_base = run.base("");
  line_base["filename"] = file.filename;
  line_base["subdir"] = file.subdir;
  line_base["asset_index"] = index;
  line_base["asset_count"] = count;
  std::optional<json> failure;  // the error line that ends the install
  bool placed = false;

  auto prepare_step = server::run_blocking_work(run.state, [&files] { return files.prepare(); });
  const std::string prepared = co_await std::move(prepare_step);
  if (!prepared.empty())
    failure = json{
        {"error", fmt::format("cannot prepare {}: {}", files.destination.parent_path().string(), prepared)}};

  uint64_t offset = 0;
  OpenedDownload download;
  if (!failure) {
    auto size_step = server::run_blocking_work(run.state, [&files] { return files.partial_size(); });
    offset = co_await std::move(size_step);
    auto opening = open_download(*run.client, run.hub, run.hub.origin + "/" + file.hub_path(), offset);
    download = co_await std::move(opening);
    if (!download.error.empty()) failure = json{{"error", download.error}, {"filename", file.filename}};
  }
  const int status = download.head.status;
  // A partial file that already holds the whole file is refused any range (nothing is left to
  // send): the range's total says so, and the file is complete when it holds that total and at
  // least the asset's size.
  if (!failure && status == 416 && offset > 0) {
    const auto range = download.head.header("content-range");
    const auto total = range ? content_range_total(*range) : std::nullopt;
    if (total && *total == offset && offset >= file.min_bytes) {
      auto finishing = server::run_blocking_work(run.state, [&files, &file] {
        return finish_partial(-1, files.partial, files.destination, file.filename);
      });
      const auto finished = co_await std::move(finishing);
      if (finished) failure = json{{"error", *finished}};
      placed = !finished;
    }
  }
  if (!failure && !placed && (status < 200 || status > 299))
    failure =
        json{{"error", fmt::format("download failed with HTTP {} {}", status, http_reason_phrase(status))},
             {"filename", file.filename}};

  const auto t = std::make_unique<Transfer>();
  if (!failure && !placed) {
    const bool resuming = offset > 0 && status == 206;
    if (offset > 0 && !resuming) {
      auto dropping = server::run_blocking_work(run.state, [&files] {
        files.drop_partial();
        return 0;
      });
      (void)co_await std::move(dropping);
      offset = 0;
    }
    const auto length = header_u64(download.head, "content-length");
    t->expected = resuming
                      ? (length ? (*length > UINT64_MAX - offset ? UINT64_MAX : *length + offset) : offset)
                      : length.value_or(file.min_bytes);
    auto opening =
        server::run_blocking_work(run.state, [&files, resuming] { return files.open_partial(resuming); });
    const std::pair<int, std::string> opened_partial = co_await std::move(opening);
    t->fd = opened_partial.first;
    if (t->fd < 0)
      failure =
          json{{"error", fmt::format("cannot create {}: {}", files.partial.string(), opened_partial.second)}};
    t->downloaded = offset;
    const Clock& clock = run.client->clock();
    auto last_at = clock.steady_now();
    uint64_t last_count = t->downloaded;
    if (!failure && resuming) {
      auto sending =
          send_line(run.lines,
                    dump_json(progress_line(line_base, "resuming", *t, index, count, file.min_bytes)) + "\n");
      co_await std::move(sending);
    }
    while (!failure) {
      auto next = download.stream->next();
      http::AsyncHttpStream::Event event = co_await std::move(next);
      if (run.cancel->load()) {
        t->cancelled = true;
        break;
      }
      if (auto* error = std::get_if<HttpError>(&event)) {
        failure =
            json{{"error", fmt::format("download stream failed for {}: {}", file.filename, error->message)}};
        break;
      }
      if (std::holds_alternative<http::AsyncHttpStream::End>(event)) break;
      auto* chunk = std::get_if<http::AsyncHttpStream::Chunk>(&event);
      if (chunk == nullptr) continue;
      const uint64_t got = chunk->bytes.size();
      auto writing = server::run_blocking_work(
          run.state, [fd = t->fd, bytes = std::move(chunk->bytes)] { return write_all(fd, bytes); });
      const std::string write_error = co_await std::move(writing);
      if (!write_error.empty()) {
        failure = json{{"error", fmt::format("write failed for {}: {}", file.filename, write_error)}};
        break;
      }
      t->downloaded += got;
      const auto now = clock.steady_now();
      if (now - last_at > std::chrono::milliseconds(500) || t->downloaded == t->expected) {
        const double seconds = std::chrono::duration<double>(now - last_at).count();
        json line = progress_line(line_base, "downloading", *t, index, count, file.min_bytes);
        line["speed_bps"] =
            seconds > 0 ? static_cast<uint64_t>(static_cast<double>(t->downloaded - last_count) / seconds)
                        : uint64_t{0};
        auto sending = send_line(run.lines, dump_json(line) + "\n");
        co_await std::move(sending);
        last_at = now;
        last_count = t->downloaded;
      }
    }
    // A body that ended short of the expected total is not the whole file: the partial copy stays
    // for the next install to resume.
    if (!failure && !t->cancelled && t->downloaded < t->expected)
      failure =
          json{{"error", fmt::format("download stream failed for {}: the body ended after {} of {} bytes",
                                     file.filename, t->downloaded, t->expected)}};
  }
  if (t->fd >= 0 && (failure || t->cancelled)) {
    auto closing = server::run_blocking_work(run.state, [fd = t->fd] { return ::close(fd); });
    (void)co_await std::move(closing);
  } else if (t->fd >= 0) {
    auto finishing = server::run_blocking_work(run.state, [fd = t->fd, &files, &file] {
      return finish_partial(fd, files.partial, files.destination, file.filename);
    });
    const auto finished = co_await std::move(finishing);
    if (finished) failure = json{{"error", *finished}};
    placed = !finished;
  }
  json last;
  if (t->cancelled) {
    last = run.base("cancelled");
    last["filename"] = file.filename;
    last["resume_bytes"] = t->downloaded;
  } else if (failure) {
    last = std::move(*failure);
  } else {
    last = line_base;
    last["status"] = "asset_complete";
    last["progress_pct"] = whole_percent(index, count);
    last["path"] = files.destination.string();
  }
  auto sending = send_line(run.lines, dump_json(last) + "\n");
  co_await std::move(sending);
  co_return placed && !t->cancelled && !failure;
}

// After a whole pack: the image server's model choice turns automatic so the new files are used.
void prefer_automatic_models(db::Database& db, const RequestContext& ctx, const std::string& kind) {
  json settings = server::load_setting_json_object(db, &ctx, "swarm_settings");
  if (!settings.is_object()) return;
  auto trimmed_text = [&settings](const char* key) {
    const auto it = settings.find(key);
    return it != settings.end() && it->is_string() ? std::string(text::trim(it->get<std::string>()))
                                                   : std::string();
  };
  bool changed = false;
  if (kind == "image") {
    const std::string model = trimmed_text("comfyui_image_model");
    if (model.empty() || model == "sdxl_photo" || model == "sdxl_general" || model == "sdxl_epic") {
      settings["comfyui_image_model"] = "sdxl_auto";
      changed = true;
    }
    if (!settings.contains("comfyui_auto_checkpoint")) {
      settings["comfyui_auto_checkpoint"] = true;
      changed = true;
    }
  } else if (kind == "video") {
    const std::string type = trimmed_text("comfyui_video_model_type");
    if (type.empty() || type == "ltx") {
      settings["comfyui_video_model_type"] = "auto";
      changed = true;
    }
  }
  if (changed) (void)db::save_setting_json(db, &ctx, "swarm_settings", settings);
}

void clear_active_media_pack_install(server::AppState& state, const std::string& install_id) {
  auto& media = media::media_state(state);
  std::lock_guard lock(media.pack_install_mutex);
  if (media.pack_install && media.pack_install->install_id == install_id) media.pack_install.reset();
}

awaitable<void> run_media_pack_install(std::shared_ptr<InstallRun> run) {
  const size_t count = std::max<size_t>(run->pack.files.size(), 1);
  json starting = run->base("starting");
  starting["title"] = run->pack.title;
  starting["asset_count"] = run->pack.files.size();
  starting["root"] = run->root.string();
  auto sending = send_line(run->lines, dump_json(starting) + "\n");
  co_await std::move(sending);
  bool whole = true;
  for (size_t i = 0; i < run->pack.files.size() && whole; ++i) {
    const lanes::MediaPackFile& file = run->pack.files[i];
    if (run->cancel->load()) {
      auto cancelling = send_line(run->lines, dump_json(run->base("cancelled")) + "\n");
      co_await std::move(cancelling);
      whole = false;
      break;
    }
    const fs::path root = run->root;
    auto looking = server::run_blocking_work(run->state, [&root, &file] {
      return lanes::MediaModelFiles(root, {}).file_present(file.subdir, file.filename);
    });
    const bool present = co_await std::move(looking);
    if (present) {
      json line = run->base("skipped");
      line["filename"] = file.filename;
      line["subdir"] = file.subdir;
      line["asset_index"] = i + 1;
      line["asset_count"] = count;
      line["progress_pct"] = whole_percent(i + 1, count);
      auto skipping = send_line(run->lines, dump_json(line) + "\n");
      co_await std::move(skipping);
      continue;
    }
    auto installing = install_asset(*run, file, i + 1, count);
    whole = co_await std::move(installing);
  }
  if (whole) {
    if (db::Database* db = run->state.database.get()) {
      const std::string kind = run->pack.kind;
      const RequestContext ctx = run->ctx;
      auto preferring = server::run_blocking_work(run->state, [db, &ctx, &kind] {
        prefer_automatic_models(*db, ctx, kind);
        return 0;
      });
      (void)co_await std::move(preferring);
    }
    json done = run->base("complete");
    done["title"] = run->pack.title;
    done["root"] = run->root.string();
    auto finishing = send_line(run->lines, dump_json(done) + "\n");
    co_await std::move(finishing);
  }
  run->lines.close();
  clear_active_media_pack_install(run->state, run->install_id);
}

std::string trimmed_text_field(const json& body, const char* key) {
  if (!body.is_object()) return {};
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? std::string(text::trim(it->get<std::string>()))
                                             : std::string();
}

// A query number: trimmed and read whole as a 32-bit float ("+" allowed), else `fallback`.
float query_f32(const http::QueryParams& query, std::string_view name, float fallback) {
  const auto raw = query.get(name);
  if (!raw) return fallback;
  std::string_view v = text::trim(*raw);
  if (v.starts_with('+')) v.remove_prefix(1);
  float out = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return !v.empty() && ec == std::errc() && end == v.data() + v.size() ? out : fallback;
}

// A query switch: `fallback` when absent, else whether it reads "1", "true", "yes" or "on".
bool query_switch(const http::QueryParams& query, std::string_view name, bool fallback) {
  const auto raw = query.get(name);
  if (!raw) return fallback;
  const std::string v = text::ascii_lower(text::trim(*raw));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

media::DevicePackState device_pack_state(const http::QueryParams& query) {
  media::DevicePackState d;
  auto word = [&query](std::string_view name, std::string fallback) {
    const auto raw = query.get(name);
    return raw ? text::ascii_lower(text::trim(*raw)) : fallback;
  };
  d.ram_gb = query_f32(query, "ram_gb", d.ram_gb);
  if (d.ram_gb < 0) d.ram_gb = 0;
  d.battery_pct = query_f32(query, "battery_pct", d.battery_pct);
  if (!std::isnan(d.battery_pct)) d.battery_pct = std::clamp(d.battery_pct, 0.0F, 100.0F);
  d.plugged = query_switch(query, "plugged", false);
  d.thermal = word("thermal", d.thermal);
  d.platform = word("platform", d.platform);
  d.intent = word("intent", d.intent);
  return d;
}

// Which media packs suit the asking device, from what it says of itself and the files on disk.
awaitable<http::Response> get_device_pack_policy(http::Request& request, server::AppState& state) {
  const media::DevicePackState device = device_pack_state(http::QueryParams(request.query));
  const LayeredEnv env = media::media_env(state);
  auto building = server::run_blocking_work(state, [&] {
    lanes::MediaModelFiles files(media::find_image_server_install_dir(env), media::media_model_folder_candidates(state),
                                 *state.auth.clock);
    return media::media_pack_policy(device, files, media::builtin_image_model_catalog(media::image_pack_owner(env)),
                                    media::builtin_video_engine_catalog(env), media::image_server_base_url(env));
  });
  co_return http::Response::json(200, dump_json(co_await std::move(building)));
}

awaitable<http::Response> get_media_packs(http::Request&, server::AppState& state) {
  const LayeredEnv env = media::media_env(state);
  auto listing_step = server::run_blocking_work(
      state, [&env] { return media_pack_listing(media::find_image_server_install_dir(env)); });
  const json listing = co_await std::move(listing_step);
  co_return http::Response::json(200, dump_json(listing));
}

awaitable<http::Response> post_media_pack_install(http::Request& request, server::AppState& state) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const lanes::MediaModelPack* pack = find_media_pack(trimmed_text_field(std::get<json>(parsed), "pack_id"));
  if (pack == nullptr) co_return http::Response::json(200, dump_json(json{{"error", "unknown media pack"}}));
  const std::string install_id = server::auth::uuid_v4();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto& media = media::media_state(state);
  {
    std::lock_guard lock(media.pack_install_mutex);
    if (media.pack_install) media.pack_install->cancel->store(true);
    media.pack_install = media::MediaPackInstall{install_id, pack->id, cancel};
  }
  if (!state.http_client) {
    clear_active_media_pack_install(state, install_id);
    co_return http::Response::json(
        200, dump_json(json{{"error", "failed to create http client: the node has no HTTP client"}}));
  }
  const LayeredEnv env = media::media_env(state);
  auto locating =
      server::run_blocking_work(state, [&env] { return media::find_image_server_install_dir(env); });
  const fs::path root = co_await std::move(locating);
  http::EventStreamResponse streamed = http::make_line_stream_response(32);
  auto run = std::make_shared<InstallRun>(InstallRun{state, *pack, install_id, root, state.http_client,
                                                     cancel, std::move(streamed.sender),
                                                     models::hub_origins_from_env(), request.context});
  log::out(fmt::format("[Media] installing the media pack {} ({})", pack->id, install_id));
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, run_media_pack_install(std::move(run)), [](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      log::err(fmt::format("[Media] a media pack install failed: {}", e.what()));
    }
  });
  streamed.response.headers.set("x-install-id", install_id);
  co_return std::move(streamed.response);
}

awaitable<http::Response> post_media_pack_cancel(http::Request& request, server::AppState& state) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const std::string asked = trimmed_text_field(std::get<json>(parsed), "install_id");
  auto& media = media::media_state(state);
  json answer;
  {
    std::lock_guard lock(media.pack_install_mutex);
    if (!media.pack_install) {
      answer = {{"ok", false}, {"error", "no active media pack install"}};
    } else if (asked.empty() || asked == media.pack_install->install_id) {
      media.pack_install->cancel->store(true);
      answer = {{"ok", true},
                {"install_id", media.pack_install->install_id},
                {"pack_id", media.pack_install->pack_id},
                {"status", "cancelling"}};
    } else {
      answer = {{"ok", false},
                {"error", "install id mismatch"},
                {"active_install_id", media.pack_install->install_id},
                {"active_pack_id", media.pack_install->pack_id}};
    }
  }
  co_return http::Response::json(200, dump_json(answer));
}

}  // namespace

server::RouteTable pack_routes() {
  using server::RouteAccess;
  return {
      // What lies on disk tells about the machine: a token is needed to read it.
      {.method = "GET",
       .path = "/api/swarm/comfyui/packs",
       .aliases = {"/swarm/comfyui/packs"},
       .handler = get_media_packs,
       .access = RouteAccess::token},
      // An install fills the disk with tens of gigabytes: the owner's alone.
      {.method = "POST",
       .path = "/api/swarm/comfyui/packs/install",
       .aliases = {"/swarm/comfyui/packs/install"},
       .handler = post_media_pack_install,
       .access = RouteAccess::owner},
      {.method = "POST",
       .path = "/api/swarm/comfyui/packs/install/cancel",
       .aliases = {"/swarm/comfyui/packs/install/cancel"},
       .handler = post_media_pack_cancel,
       .access = RouteAccess::owner},
      // What the web UI asks before offering local media: open like the image status, which tells
      // more of the same files.
      {.method = "GET",
       .path = "/api/media/device-pack-policy",
       .aliases = {"/api/media/model-pack-policy"},
       .handler = get_device_pack_policy,
       .access = RouteAccess::public_},
  };
}

}  // namespace sivo::api::media_routes
