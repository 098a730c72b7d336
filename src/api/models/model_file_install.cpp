#include "api/models/model_file_install.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>

#include "api/models/route_lanes.h"
#include "api/models/store_download_route.h"
#include "core/confined_path.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "core/text.h"
#include "http/blocking_pool.h"
#include "lanes/media_model_packs.h"
#include "lanes/model_folders.h"
#include "server/auth/crypto_kit.h"
#include "server/task_runner.h"

namespace sivo::api::models {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr double kMiB = 1048576.0;
// The desktop window's download names the product as it asks.
constexpr const char* kDesktopAgent = "Sivora/1.0";

std::optional<uint64_t> decimal_u64(std::string_view v) {
  v = text::trim(v);
  if (v.empty() || v.size() > 20) return std::nullopt;
  uint64_t out = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (out > (UINT64_MAX - digit) / 10) return std::nullopt;
    out = out * 10 + digit;
  }
  return out;
}

bool redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string optional_text(const std::optional<uint64_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// The job's fields that both starters fill alike.
ModelDownloadJob job_for(const ModelsDeps* deps, std::string url, const fs::path& target, const HubFileProbe& probe) {
  ModelDownloadJob job;
  job.download_id = server::auth::uuid_v4();
  job.url = std::move(url);
  job.dest_path = target;
  job.expected_size = probe.size.value_or(0);
  job.expected_sha256 = probe.sha256;
  job.stop = std::make_shared<server::DownloadStop>();
  if (deps) {
    job.client = deps->lanes.http_client;
    job.slot = deps->model_downloads;
    job.pool = deps->lanes.blocking_pool.load();
  }
  return job;
}

// What the desktop download has seen of its job.
struct DesktopDownloadState {
  std::string filename;
  const Clock* clock = &SystemClock::instance();  // the progress events are spaced and timed on it
  std::chrono::steady_clock::time_point started = clock->steady_now();
  std::chrono::steady_clock::time_point last_event = started;
  uint64_t expected = 0;
  uint64_t received = 0;
  std::optional<std::string> error;
  bool complete = false;
};

nlohmann::ordered_json progress_event(const std::string& filename, double downloaded_mb, double total_mb,
                                      double percent, bool done, const std::optional<std::string>& error,
                                      double speed_mbps) {
  nlohmann::ordered_json e;
  e["filename"] = filename;
  e["downloaded_mb"] = downloaded_mb;
  e["total_mb"] = total_mb;
  e["percent"] = percent;
  e["done"] = done;
  e["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
  e["speed_mbps"] = speed_mbps;
  return e;
}

// A line of the job, as the desktop command reads it.
void take_desktop_line(DesktopDownloadState& s, const json& line, const DownloadProgressSink& emit) {
  if (!line.is_object()) return;
  const std::string status = line.value("status", "");
  if (line.contains("downloaded_bytes") && line["downloaded_bytes"].is_number_unsigned())
    s.received = line["downloaded_bytes"].get<uint64_t>();
  if (line.contains("total_bytes") && line["total_bytes"].is_number_unsigned() && s.expected == 0)
    s.expected = line["total_bytes"].get<uint64_t>();
  if (status == "downloading" || status == "resuming") {
    const auto now = s.clock->steady_now();
    if (now - s.last_event <= std::chrono::milliseconds(200)) return;
    s.last_event = now;
    const double mb = static_cast<double>(s.received) / kMiB;
    const double seconds = std::max(0.001, std::chrono::duration<double>(now - s.started).count());
    emit(progress_event(s.filename, mb, static_cast<double>(s.expected) / kMiB,
                        s.expected ? static_cast<double>(s.received) / static_cast<double>(s.expected) * 100.0 : 0.0,
                        false, std::nullopt, mb / seconds));
  } else if (status == "complete") {
    s.complete = true;
  } else if (status == "cancelled") {
    s.error = "the download was cancelled";
  } else if (status != "retrying" && line.contains("error") && line["error"].is_string()) {
    s.error = line["error"].get<std::string>();
  }
}

// Keeps its promise when it goes: the job ended, or the node stopped it.
struct DesktopDownloadDone {
  std::shared_ptr<std::promise<void>> promise;
  ~DesktopDownloadDone() {
    if (promise) promise->set_value();
  }
};

asio::awaitable<void> desktop_line_step(std::shared_ptr<DesktopDownloadState> state, DownloadProgressSink emit,
                                        json line) {
  take_desktop_line(*state, line, emit);
  co_return;
}

std::string speed_text(const json& line) {
  if (!line.contains("speed_bps") || !line["speed_bps"].is_number_unsigned()) return {};
  const uint64_t speed = line["speed_bps"].get<uint64_t>();
  return speed == 0 ? std::string() : " at " + install_size_text(speed) + "/s";
}

uint64_t unsigned_or_zero(const json& line, const char* key) {
  return line.contains(key) && line[key].is_number_unsigned() ? line[key].get<uint64_t>() : 0;
}

// Sends one chat message, waiting for room; a chat that went away is not waited for.
asio::awaitable<void> say_to(http::EventSender* messages, std::string text) {
  auto sending = messages->send(std::move(text));
  (void)co_await std::move(sending);
}

}  // namespace

bool install_progress_line_due(std::optional<std::chrono::steady_clock::time_point> last,
                               std::chrono::steady_clock::time_point now) {
  return !last || std::chrono::duration_cast<std::chrono::seconds>(now - *last) > std::chrono::seconds(4);
}

namespace {

// One file's job as the installer narrates it.
struct InstallFileRun {
  http::EventSender* messages;
  const ModelFileSpec& file;
  size_t position = 0;
  size_t count = 0;
  std::optional<std::string> failure;
  std::optional<std::chrono::steady_clock::time_point> last_progress;
  const Clock* clock = &SystemClock::instance();  // spaces the progress lines

  asio::awaitable<void> take(json line) {
    const std::string status = line.is_object() ? line.value("status", "") : std::string();
    std::optional<std::string> text;
    if (status != "retrying" && line.is_object() && line.contains("error") && line["error"].is_string()) {
      failure = line["error"].get<std::string>();
    } else if (status == "downloading" || status == "resuming") {
      const auto now = clock->steady_now();
      if (install_progress_line_due(last_progress, now)) {
        const double pct =
            line.contains("progress_pct") && line["progress_pct"].is_number() ? line["progress_pct"].get<double>() : 0.0;
        text = fmt::format("{} of {}: {:.0f}% of {}{}.", position, count, pct, install_size_text(file.size_bytes),
                           speed_text(line));
        last_progress = now;
      }
    } else if (status == "retrying") {
      const std::string why = line.contains("error") && line["error"].is_string() ? line["error"].get<std::string>()
                                                                                  : std::string("the connection dropped");
      text = fmt::format("That download stalled ({}). Trying again, attempt {} of {}; what already arrived is kept.",
                         why, unsigned_or_zero(line, "attempt"), unsigned_or_zero(line, "max_attempts"));
      last_progress = clock->steady_now();
    } else if (status == "cancelled") {
      failure = "the download was cancelled";
    } else if (status == "complete") {
      text = fmt::format("Got {}.", file.filename);
    }
    if (text) {
      auto saying = say_to(messages, std::move(*text));
      co_await std::move(saying);
    }
  }
};

}  // namespace

std::optional<std::string> linked_sha256(std::string_view etag) {
  std::string_view v = text::trim(etag);
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  const std::string lower = text::ascii_lower(v);
  if (lower.size() != 64 || lower.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
  return lower;
}

HubFileProbe probe_hub_file(HttpClient& client, const std::string& url, std::chrono::milliseconds limit,
                            const std::string& user_agent) {
  HttpRequest request;
  request.method = "HEAD";
  request.url = url;
  request.headers.emplace_back("User-Agent", user_agent);
  request.connect_timeout = limit;
  request.total_timeout = limit;
  request.follow_redirects = false;
  request.no_proxy = is_loopback_url(url);
  request.max_body_bytes = 65536;
  HubFileProbe probe;
  auto got = client.fetch(std::move(request));
  if (!got) {
    probe.error = got.error().message;
    return probe;
  }
  probe.status = got->head.status;
  if (auto linked = got->head.header("x-linked-size")) probe.size = decimal_u64(*linked);
  if (!probe.size && probe.status >= 200 && probe.status <= 299)
    if (auto length = got->head.header("content-length")) probe.size = decimal_u64(*length);
  if (auto etag = got->head.header("x-linked-etag"))
    if (auto sha = linked_sha256(*etag)) probe.sha256 = *sha;
  return probe;
}

asio::awaitable<void> run_job_reading_lines(ModelDownloadJob job, DownloadSleep sleep, JobLineHandler on_line) {
  http::EventStreamOptions options;
  options.capacity = 32;
  options.raw_lines = true;
  auto stream = std::make_shared<http::EventStream>(options);
  job.lines = http::EventSender(stream);
  const auto executor = co_await asio::this_coro::executor;
  auto running = run_model_download_job(std::move(job), std::move(sleep));
  asio::co_spawn(executor, std::move(running), asio::detached);
  for (;;) {
    http::EventPull next = co_await stream->pull();
    if (std::holds_alternative<http::StreamEnded>(next)) co_return;
    if (auto* batch = std::get_if<http::EventBatch>(&next))
      for (const auto& line : batch->events) {
        json parsed = parse_json_or_discarded(line);
        if (parsed.is_discarded()) parsed = nullptr;
        auto handling = on_line(std::move(parsed));
        co_await std::move(handling);
      }
  }
}

std::optional<std::string> desktop_download_model(const ModelsDeps& deps, const std::string& url,
                                                  const std::string& filename, DownloadProgressSink emit) {
  if (filename.empty() || !is_safe_relative_path(filename)) return "model filenames must be safe relative paths";
  const HubOrigins hub = hub_origins_from_env();
  // The window fetches from the model hub only: any other address could put anything there.
  if (!download_address_allowed(hub, url)) return "model downloads must come from the model hub (" + hub.host + ")";
  const fs::path models = lanes::app_models_dir(route_folders(deps.lanes));
  std::error_code ec;
  fs::create_directories(models, ec);
  if (ec) return ec.message();
  auto target = confine_path(models, filename, PathPresence::kMayBeMissing);
  if (!target) return "model filenames must be safe relative paths";
  fs::create_directories(target->parent_path(), ec);
  if (ec) return ec.message();
  if (!deps.lanes.http_client || !deps.model_downloads) return "the node is not running downloads now";

  auto state = std::make_shared<DesktopDownloadState>();
  state->filename = filename;
  state->clock = deps.lanes.clock;
  state->started = state->last_event = state->clock->steady_now();
  emit(progress_event(filename, 0, 0, 0, false, std::nullopt, 0));
  const HubFileProbe probe = probe_hub_file(*deps.lanes.http_client, url, std::chrono::seconds(30), kDesktopAgent);
  log::out(fmt::format("[Sivo] DL-DIAG reference: size={} sha={} android=false", optional_text(probe.size),
                       probe.sha256.empty() ? std::string("None") : "Some(\"" + probe.sha256 + "\")"));
  state->expected = probe.size.value_or(0);

  ModelDownloadJob job = job_for(&deps, url, *target, probe);
  job.model_id = url;
  job.repository = url;
  job.remote_name = filename;
  job.filename = filename;
  // The temporary name keeps the whole file name ("x.safetensors.tmp"), so two files that differ
  // only in their extension never share one.
  job.partial_path = target->string() + ".tmp";
  job.sidecar_path = target->string() + ".tmp.json";
  job.hub = hub;
  job.user_agent = kDesktopAgent;
  job.wording = DownloadWording::desktop;
  // The window's download is one plain transfer: a failure ends it, and the page asks again.
  job.policy.max_attempts = 1;

  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> ended = finished->get_future();
  server::BackgroundTask task;
  task.name = "desktop download " + job.download_id;
  task.body = [job = std::move(job), state, emit, finished](std::shared_ptr<server::AppState>,
                                                             server::TaskScope& scope) mutable {
    std::shared_ptr<server::TaskScope> held = scope.shared_from_this();
    DownloadSleep sleep = [held](std::chrono::milliseconds d) { return held->sleep(d); };
    auto done = std::make_shared<DesktopDownloadDone>();
    done->promise = finished;
    JobLineHandler read = [state, emit, done](json line) {
      return desktop_line_step(state, emit, std::move(line));
    };
    return run_job_reading_lines(std::move(job), std::move(sleep), std::move(read));
  };
  const std::function<bool(server::BackgroundTask)> start =
      deps.start_task ? deps.start_task->snapshot() : std::function<bool(server::BackgroundTask)>();
  if (!start || !start(std::move(task))) return "the node is not running downloads now";
  ended.wait();

  if (!state->error && !state->complete) state->error = "the download ended without installing the file";
  if (state->error) {
    emit(progress_event(filename, static_cast<double>(state->received) / kMiB,
                        static_cast<double>(state->expected) / kMiB, 0, true, state->error, 0));
    return state->error;
  }
  const double mb = static_cast<double>(regular_file_size(*target)) / kMiB;
  emit(progress_event(filename, mb, mb, 100, true, std::nullopt, 0));
  return std::nullopt;
}

std::string install_size_text(uint64_t bytes) {
  if (bytes < (uint64_t{1} << 30)) return fmt::format("{:.0f} MB", static_cast<double>(bytes) / kMiB);
  return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1073741824.0);
}

asio::awaitable<void> install_model_files_for_chat(std::string pack_name, std::vector<ModelFileSpec> files,
                                                   http::EventSender messages, ChatInstallerDeps deps) {
  auto say = [&messages](std::string text) { return say_to(&messages, std::move(text)); };
  std::error_code ec;
  fs::create_directories(deps.models_dir, ec);
  if (ec) {
    auto saying = say(fmt::format("I cannot write to the models folder at {}: {}. Nothing was downloaded.",
                                  deps.models_dir.string(), ec.message()));
    co_await std::move(saying);
    co_return;
  }
  const size_t count = files.size();
  for (size_t i = 0; i < count; ++i) {
    const ModelFileSpec& file = files[i];
    const size_t position = i + 1;
    const std::string remote = file.remote_filename.value_or(file.filename);
    const std::string repository = file.model_ref.rfind("hf:", 0) == 0 ? file.model_ref.substr(3) : file.model_ref;
    auto target = confine_path(deps.models_dir, file.filename, PathPresence::kMayBeMissing);
    // A pack names plain files of a hub repository: anything else is refused before a byte moves.
    if (!target || file.filename.empty() || !is_safe_relative_path(file.filename) || !is_safe_relative_path(remote) ||
        !is_hub_repository_id(repository)) {
      auto saying = say(fmt::format(
          "The download of {} failed: {}. Nothing else was changed, and what arrived is kept so picking it again "
          "resumes instead of starting over.",
          file.filename, "the model list names it by a path or repository the hub does not have"));
      co_await std::move(saying);
      co_return;
    }
    if (regular_file_size(*target) > 0) {
      auto saying = say(fmt::format("{} of {}: {} is already here.", position, count, file.filename));
      co_await std::move(saying);
      continue;
    }
    const std::string url = deps.hub.origin + "/" + repository + "/resolve/main/" + encode_hub_path(remote);
    auto probe_it = [client = deps.client, url, limit = deps.head_limit] {
      return probe_hub_file(*client, url, limit);
    };
    HubFileProbe probe;
    if (deps.pool) {
      auto probing = http::run_blocking(*deps.pool, probe_it);
      probe = co_await std::move(probing);
    } else {
      probe = probe_it();
    }
    if (probe.error) {
      auto saying = say(fmt::format("I cannot reach {} to fetch {}: {}. Nothing was downloaded. Check the connection "
                                    "and pick the model again.",
                                    deps.hub.host, file.filename, *probe.error));
      co_await std::move(saying);
      co_return;
    }
    // The hub answers a file's address with a redirect to its download host; anything but that or
    // the file itself means the file is not there.
    if (!(probe.status >= 200 && probe.status <= 299) && !redirect_status(probe.status)) {
      auto saying = say(fmt::format("{} answered HTTP {} for {} at {}. That file has moved, so I stopped before "
                                    "downloading anything. That is a bug in Sivo' model list, not something you did.",
                                    deps.hub.host, probe.status, file.filename, url));
      co_await std::move(saying);
      co_return;
    }
    {
      auto saying =
          say(fmt::format("Downloading {} of {}: {} ({}).", position, count, file.filename,
                          install_size_text(file.size_bytes)));
      co_await std::move(saying);
    }

    ModelDownloadJob job = job_for(nullptr, url, *target, probe);
    job.client = deps.client;
    job.slot = deps.slot;
    job.pool = deps.pool;
    job.model_id = file.model_ref;
    job.repository = repository;
    job.remote_name = remote;
    job.filename = file.filename;
    job.partial_path = target->string() + ".partial";
    job.sidecar_path = target->string() + ".partial.json";
    job.hub = deps.hub;
    job.policy = deps.policy;
    deps.slot->replace({job.download_id, file.model_ref, job.stop});

    InstallFileRun file_run{.messages = &messages,
                            .file = file,
                            .position = position,
                            .count = count,
                            .clock = deps.client ? &deps.client->clock() : &SystemClock::instance()};
    JobLineHandler read = [run = &file_run](json line) { return run->take(std::move(line)); };
    auto running = run_job_reading_lines(std::move(job), deps.sleep, std::move(read));
    co_await std::move(running);
    const std::optional<std::string>& failure = file_run.failure;
    if (failure) {
      auto saying = say(fmt::format(
          "The download of {} failed: {}. Nothing else was changed, and what arrived is kept so picking it again "
          "resumes instead of starting over.",
          file.filename, *failure));
      co_await std::move(saying);
      co_return;
    }
    if (regular_file_size(*target) == 0) {
      auto saying = say(fmt::format("{} did not finish downloading and is not on disk, so I stopped here.",
                                    file.filename));
      co_await std::move(saying);
      co_return;
    }
  }
  auto saying = say(fmt::format("{} is installed.", pack_name));
  co_await std::move(saying);
}

asio::awaitable<bool> install_media_pack_for_chat(ModelsDeps deps, std::string pack_id, InstallerTell tell) {
  const auto& packs = lanes::media_model_packs();
  const auto pack =
      std::ranges::find_if(packs, [&](const lanes::MediaModelPack& p) { return p.id == pack_id; });
  if (pack == packs.end()) co_return false;
  std::vector<ModelFileSpec> files;
  for (const lanes::MediaPackFile& f : pack->files) {
    // The pack names each file by its address on the hub; the part after the repository's
    // "/resolve/main/" is the file's name there.
    const std::string address = f.hub_path();
    const std::string marker = f.repository + "/resolve/main/";
    std::optional<std::string> remote;
    if (address.starts_with(marker) && address.substr(marker.size()) != f.filename)
      remote = address.substr(marker.size());
    files.push_back({.filename = f.filename,
                     .model_ref = "hf:" + f.repository,
                     .remote_filename = remote,
                     .size_bytes = f.min_bytes});
  }
  std::string title = pack->title;
  auto installing =
      install_files_for_chat(std::move(deps), std::move(title), std::move(files), std::move(tell));
  co_await std::move(installing);
  co_return true;
}

asio::awaitable<void> install_files_for_chat(ModelsDeps deps, std::string title,
                                             std::vector<ModelFileSpec> files, InstallerTell tell) {
  ChatInstallerDeps installer;
  installer.models_dir = lanes::app_models_dir(route_folders(deps.lanes));
  installer.client = deps.lanes.http_client;
  installer.slot = deps.model_downloads;
  installer.hub = hub_origins_from_env();
  installer.pool = deps.lanes.blocking_pool.load();
  installer.sleep = [](std::chrono::milliseconds d) -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  };
  if (!installer.client || !installer.slot) {
    auto saying = tell("The node is not running downloads now, so nothing was installed.");
    co_await std::move(saying);
    co_return;
  }
  // The installer's lines come through a channel of 64; the pull hands them on in order.
  http::EventStreamOptions options;
  options.capacity = 64;
  options.raw_lines = true;
  auto stream = std::make_shared<http::EventStream>(options);
  const auto executor = co_await asio::this_coro::executor;
  auto installing = install_model_files_for_chat(std::move(title), std::move(files),
                                                 http::EventSender(stream), std::move(installer));
  asio::co_spawn(executor, std::move(installing), asio::detached);
  for (;;) {
    http::EventPull next = co_await stream->pull();
    if (std::holds_alternative<http::StreamEnded>(next)) break;
    if (auto* batch = std::get_if<http::EventBatch>(&next))
      for (auto& message : batch->events) {
        auto telling = tell(std::move(message));
        co_await std::move(telling);
      }
  }
}

}  // namespace sivo::api::models
