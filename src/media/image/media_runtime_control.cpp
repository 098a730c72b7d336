#include "media/image/media_runtime_control.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "core/request_context.h"
#include "core/text.h"
#include "core/time.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "lanes/gpu_inventory.h"
#include "lanes/lane_supervisor.h"
#include "media/image/media_gpu_selection.h"
#include "media/image/media_state.h"
#include "media/image/native_txt2img.h"
#include "media/jobs/render_lock.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kNoHandle = "app runtime handle is unavailable";

boost::asio::awaitable<void> pause(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

std::chrono::seconds seconds_of(const Env& env, std::string_view name, int64_t fallback, int64_t hi) {
  return std::chrono::seconds(env::clamped_int(env, name, fallback, 1, hi));
}

// The node runs the media runtime only when it serves with its lanes and its HTTP client.
bool runtime_is_managed(server::AppState& state) { return media_lanes(state) && state.http_client; }

// The model a launch serves, the GPUs it is placed by and the devices it is given. Blocking (it
// reads the GPUs and the account's settings).
struct RuntimeChoice {
  std::vector<lanes::GpuInfo> gpus;
  std::optional<fs::path> model;
  std::optional<std::string> devices;
};
RuntimeChoice choose_runtime_launch(server::AppState& state, lanes::LaneSupervisor& lanes,
                                    const ModelDirs& dirs, const std::optional<std::string>& model,
                                    int64_t account_id) {
  RuntimeChoice c;
  c.gpus = lanes.gpus();
  const std::optional<std::string> preferred =
      state.database ? db::get_setting(*state.database, nullptr, account_id, "preferred_media_model")
                     : std::nullopt;
  c.model = choose_media_model_file(dirs, model, preferred, c.gpus);
  if (c.model) c.devices = media_runtime_devices_for(state, account_id, c.model->filename().string(), c.gpus);
  return c;
}

}  // namespace

nlohmann::ordered_json media_runtime_status_record(uint16_t port, bool running,
                                                   const std::optional<fs::path>& model, bool healthy) {
  const std::optional<uint64_t> available = lanes::read_mem_available_mb();
  nlohmann::ordered_json j;
  j["running"] = running;
  j["port"] = port;
  j["url"] = fmt::format("http://127.0.0.1:{}", port);
  j["model_path"] = model ? nlohmann::ordered_json(text::lossy_utf8(model->string())) : nlohmann::ordered_json();
  j["healthy"] = running && healthy;
  j["runtime_name"] = "sd-server";
  j["managed_by_app"] = true;
  j["fixed_port"] = port == kDefaultMediaRuntimePort;
  j["recommended_threads"] = media_runtime_threads();
  j["mobile_target"] = false;
  j["phone_safe_threads"] = true;
  j["metadata_stripped"] = true;
  j["available_ram_mb"] = available ? nlohmann::ordered_json(*available) : nlohmann::ordered_json();
  return j;
}

nlohmann::ordered_json media_runtime_status(server::AppState& state) {
  MediaState& media = media_state(state);
  const uint16_t port = media.runtime.port();
  // The liveness question forgets a child that has exited, and its model with it.
  const bool running = media.runtime.child_alive();
  const std::optional<fs::path> model = media.runtime.model_path();
  bool healthy = false;
  if (running && state.http_client) {
    MediaClient client(*state.http_client, port);
    auto answer = client.get("/sdapi/v1/options", std::chrono::milliseconds(2000));
    healthy = answer && answer->head.status >= 200 && answer->head.status <= 299;
  }
  return media_runtime_status_record(port, running, model, healthy);
}

size_t clear_stale_media_runtimes(server::AppState& state) {
  return media_state(state).runtime.kill_port_processes();
}

MediaAutostart autostart_media_runtime(server::AppState& state) {
  MediaState& media = media_state(state);
  const std::shared_ptr<lanes::LaneSupervisor> lanes = media_lanes(state);
  std::error_code ec;
  if (!lanes || !fs::is_regular_file(media.runtime.config().executable, ec)) return {};
  const ModelDirs dirs = media_model_dirs(state);
  const RuntimeChoice choice = choose_runtime_launch(state, *lanes, dirs, std::nullopt, kOwnerAccountId);
  if (!choice.model) return {};
  const std::string file_name = choice.model->filename().string();
  if (file_name.empty() || !text::is_valid_utf8(file_name)) return {};
  const LayeredEnv env = media_env(state);
  auto launched = media.runtime.launch(*choice.model, dirs, choice.gpus, env, choice.devices);
  if (!launched) return {MediaAutostart::Kind::failed, launched.error().message};
  return {MediaAutostart::Kind::started, choice.model->string()};
}

boost::asio::awaitable<bool> wait_for_media_runtime_ready(server::AppState& state, MediaState& media,
                                                          std::chrono::seconds limit) {
  const Clock& clock = *state.auth.clock;
  const auto until = clock.steady_now() + limit;
  MediaClient client(*state.http_client, media.runtime.port());
  while (clock.steady_now() < until) {
    const bool ready = co_await server::run_blocking_work(state, [&] {
      auto answer = client.get("/sdapi/v1/options", std::chrono::milliseconds(2000));
      return answer && answer->head.status >= 200 && answer->head.status <= 299;
    });
    if (ready) co_return true;
    if (!media.runtime.child_alive()) {
      log::err("[Sivo] media runtime exited before it answered; see " +
               media.runtime.config().log_file.string());
      co_return false;
    }
    co_await pause(std::chrono::milliseconds(500));
  }
  co_return false;
}

boost::asio::awaitable<bool> wait_for_media_port_free(server::AppState& state, MediaState& media,
                                                      std::chrono::seconds limit) {
  const Clock& clock = *state.auth.clock;
  const auto until = clock.steady_now() + limit;
  for (;;) {
    if (clock.steady_now() >= until) co_return false;
    const bool busy = co_await server::run_blocking_work(state, [&] {
      return !media.runtime.find_pids().empty() ||
             probe_media_runtime_port(media.runtime.port(), std::chrono::milliseconds(250));
    });
    if (!busy) co_return true;
    co_await pause(std::chrono::milliseconds(350));
  }
}

std::optional<std::string> media_runtime_devices_for(server::AppState& state, int64_t account_id,
                                                     std::string_view model_name,
                                                     const std::vector<lanes::GpuInfo>& gpus) {
  const LayeredEnv env = media_env(state);
  lanes::SettingReader settings = [&state, account_id](std::string_view key) -> std::optional<std::string> {
    if (!state.database) return std::nullopt;
    return db::get_setting(*state.database, nullptr, account_id, key);
  };
  return media_runtime_cuda_devices(env, settings, model_name, gpus);
}

boost::asio::awaitable<Result<json>> release_media_runtime(server::AppState& state) {
  if (!runtime_is_managed(state)) co_return std::unexpected(Error{std::string(kNoHandle)});
  MediaState& media = media_state(state);
  const LayeredEnv env = media_env(state);
  AsyncMutex::Lease slot = co_await media.swap_mutex.lock();
  struct Stopped {
    bool was_running = false;
    size_t killed = 0;
  };
  const Stopped stopped = co_await server::run_blocking_work(state, [&] {
    Stopped s;
    s.was_running = media.runtime.is_up();
    media.runtime.stop_child();
    s.killed = media.runtime.kill_port_processes();
    return s;
  });
  const bool free =
      co_await wait_for_media_port_free(state, media, seconds_of(env, "SIVO_MEDIA_RELEASE_WAIT_SECS", 30, 600));
  if (!free)
    co_return std::unexpected(Error{fmt::format(
        "native media runtime did not release for the external worker; orphan_kill_count={}", stopped.killed)});
  co_return json{{"ok", true},
                 {"released", true},
                 {"was_running", stopped.was_running},
                 {"orphan_kill_count", stopped.killed},
                 {"port", media.runtime.port()}};
}

boost::asio::awaitable<Result<json>> restart_native_media_runtime(server::AppState& state,
                                                                 std::optional<std::string> model,
                                                                 int64_t account_id) {
  if (!runtime_is_managed(state)) co_return std::unexpected(Error{std::string(kNoHandle)});
  MediaState& media = media_state(state);
  const LayeredEnv env = media_env(state);
  // The render lock across processes first, then the swap mutex: the order every render takes.
  // A restart never runs beside another process's render: a lock that cannot be taken fails it.
  Result<std::optional<RenderLease>> lease;
  lease = co_await acquire_media_render_lock(env, media.renders);
  if (!lease) co_return std::unexpected(lease.error());
  AsyncMutex::Lease slot = co_await media.swap_mutex.lock();
  const std::shared_ptr<lanes::LaneSupervisor> lanes = media_lanes(state);
  if (!lanes) co_return std::unexpected(Error{"app state is unavailable"});
  const ModelDirs dirs = media_model_dirs(state);
  RuntimeChoice choice = co_await server::run_blocking_work(
      state, [&] { return choose_runtime_launch(state, *lanes, dirs, model, account_id); });
  if (!choice.model) co_return std::unexpected(Error{"no compatible native media model is installed"});
  const std::string file_name = choice.model->filename().string();
  if (file_name.empty() || !text::is_valid_utf8(file_name))
    co_return std::unexpected(Error{"selected media model filename is invalid"});
  const size_t killed = co_await server::run_blocking_work(state, [&] {
    media.runtime.stop_child();
    return media.runtime.kill_port_processes();
  });
  const auto stop_wait = seconds_of(env, "SIVO_MEDIA_RESTART_STOP_WAIT_SECS", 20, 600);
  const bool quiet = co_await wait_for_media_port_free(state, media, stop_wait);
  if (!quiet)
    co_return std::unexpected(Error{fmt::format(
        "native media runtime did not fully stop before restart; orphan_kill_count={}", killed)});
  auto launched = co_await server::run_blocking_work(
      state, [&] { return media.runtime.launch(*choice.model, dirs, choice.gpus, env, choice.devices); });
  if (!launched) co_return std::unexpected(launched.error());
  const auto ready_wait = seconds_of(env, "SIVO_MEDIA_RUNTIME_READY_SECS", 240, 3600);
  const bool ready = co_await wait_for_media_runtime_ready(state, media, ready_wait);
  if (!ready) {
    co_await server::run_blocking_work(state, [&] { media.runtime.stop_child(); });
    co_return std::unexpected(Error{"native media runtime did not become healthy after restart"});
  }
  co_return json{{"ok", true},
                 {"runtime", "sd-server"},
                 {"port", media.runtime.port()},
                 {"model", file_name},
                 {"model_path", choice.model->string()},
                 {"media_cuda_visible_devices", choice.devices ? json(*choice.devices) : json(nullptr)},
                 {"orphan_kill_count", killed}};
}

}  // namespace sivo::media
