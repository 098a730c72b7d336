#include "api/models/active_model_route.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "api/common/route_access.h"
#include "api/models/lane_status.h"
#include "api/models/off_io.h"
#include "api/models/route_lanes.h"
#include "chat/context/context_settings.h"
#include "context/context_mode.h"
#include "context/context_plan.h"
#include "core/json.h"
#include "core/model_ref.h"
#include "core/text.h"
#include "core/time.h"
#include "db/settings_store.h"
#include "lanes/context_window.h"
#include "lanes/gpu_inventory.h"
#include "lanes/lane_probes.h"
#include "lanes/lane_readiness.h"

namespace sivo::api::models {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

std::optional<std::string> setting(const ModelsDeps& deps, std::string_view key) {
  if (!deps.database) return std::nullopt;
  return db::read_setting_row(*deps.database, kOwnerAccountId, key);
}

struct StoredSettings {
  std::optional<std::string> context_mode;
  std::optional<std::string> window_override;
  std::optional<std::string> out_of_credit;
};

json optional_number(const std::optional<uint32_t>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

asio::awaitable<json> active_model_status(const ModelsDeps& deps) {
  const uint16_t main_port = deps.lanes.main_lane_port;
  // The active model as a chat turn resolves it (what the lanes serve when none is chosen), then
  // the stored settings, read together on the blocking pool.
  auto resolving = resolved_active_model(deps);
  const std::string selected = co_await std::move(resolving);
  auto read_settings = [&deps] {
    return StoredSettings{.context_mode = setting(deps, "chat_context_mode"),
                          .window_override = setting(deps, "chat_context_window_override"),
                          .out_of_credit = setting(deps, "cloud_out_of_credit")};
  };
  StoredSettings unread;
  const StoredSettings stored = co_await off_io(deps.lanes.blocking_pool, read_settings, std::move(unread));

  // The GPU probe runs outside tools (nvidia-smi, vulkaninfo): not on an io thread.
  // Named: g++ 12 destroys a temporary argument of an awaited call twice.
  auto probe_gpus = [] { return lanes::gpu_memory_of(lanes::probe_gpu_inventory()); };
  std::vector<context::GpuMemory> no_gpus;
  const auto gpus = co_await off_io(deps.lanes.blocking_pool, std::move(probe_gpus), std::move(no_gpus));
  const chat::ChatContextSettings settings =
      chat::chat_context_settings_from(stored.context_mode, stored.window_override);

  // The window comes from the chat's own resolution with the chat's inputs, so the page shows what
  // a turn on this model plans with (blocking: it may ask the lane).
  auto resolve = [resolve_window = deps.resolve_window, selected, main_port] {
    return resolve_window ? resolve_window(selected, main_port) : lanes::ContextWindowResolution{};
  };
  lanes::ContextWindowResolution unresolved;
  const lanes::ContextWindowResolution decision =
      co_await off_io(deps.lanes.blocking_pool, std::move(resolve), std::move(unresolved));
  const std::string normalized = context::normalize_context_mode(settings.mode);

  const bool llama_healthy = co_await lane_health_off_io(deps.lanes, main_port);
  const ModelRuntime runtime = resolve_model_runtime(selected, main_port, llama_healthy, main_port);
  std::optional<std::string> loaded;
  if (runtime.healthy && runtime.backend == "llama-server")
    loaded = co_await lane_loaded_model(deps.lanes, *deps.lanes.http_client, runtime.port);

  json out_of_credit = nullptr;
  if (const auto& v = stored.out_of_credit; v && !text::trim(*v).empty()) out_of_credit = *v;

  const uint32_t last_turn = deps.last_turn_context_window.load();
  const uint64_t now =
      static_cast<uint64_t>(std::max<int64_t>(0, unix_millis(deps.lanes.clock->system_now())));
  const int64_t start = deps.start_time_ms;

  // The resolution's keys; the window in force is the last completed turn's when there is one.
  json status = lanes::context_window_json(decision);
  status.update(json{
      {"available_vram_mb", context::usable_vram_mb(gpus)},
      {"backend", runtime.backend},
      {"cloud_out_of_credit", out_of_credit},
      {"configured_llama_port", main_port},
      {"context_hard_window", normalized == "manual" || normalized == "max"},
      {"context_mode", settings.mode},
      {"context_window", last_turn != 0 ? last_turn : decision.context_window},
      {"context_window_override", optional_number(settings.window_override)},
      {"context_window_source", last_turn != 0 ? "last-completed-turn" : "zero-prompt-plan"},
      {"llama_server_healthy", llama_healthy},
      {"loaded_model", loaded ? json(*loaded) : json(nullptr)},
      {"model", loaded.value_or(selected)},
      {"normalized_context_mode", normalized},
      {"num_gpus", gpus.size()},
      {"port", runtime.port},
      {"readiness", lanes::lane_readiness_json(runtime.port, now, lanes::lane_ready_ttl_ms(),
                                               start > 0 ? static_cast<uint64_t>(start) : 0, deps.readiness)},
      {"runtime_healthy", runtime.healthy},
      {"runtime_loaded", runtime.loaded},
      {"runtime_port", runtime.port},
      {"selected_model", selected},
  });
  co_return status;
}

asio::awaitable<http::Response> get_active_model(http::Request& request, const ModelsDeps& deps) {
  if (auto refusal = common::local_host_or_auth(deps.keys, request))
    co_return http::Response::json(200, dump_json(*refusal));
  co_return http::Response::json(200, dump_json(co_await active_model_status(deps)));
}

}  // namespace sivo::api::models
