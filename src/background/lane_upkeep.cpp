#include "background/lane_upkeep.h"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <set>

#include "chat/state/chat_state.h"
#include "context/local_model_profile.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "lanes/engine_client.h"
#include "lanes/lane_api_keys.h"
#include "lanes/lane_probes.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/lane_supervisor.h"
#include "lanes/ollama_port_list.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::background {
namespace {

using nlohmann::json;

constexpr int64_t kRestartSpacingSeconds = 1800;
constexpr int64_t kChatQuietSeconds = 600;

std::string loopback_url(uint16_t port, std::string_view path) {
  return fmt::format("http://127.0.0.1:{}{}", port, path);
}

std::optional<json> fetch_json(HttpClient& http, HttpRequest request) {
  auto answer = http.fetch_ok(std::move(request));
  if (!answer) return std::nullopt;
  auto parsed = parse_json(answer->body);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Unload one model: true when Ollama answered 2xx.
bool unload_ollama_model(HttpClient& http, uint16_t port, const std::string& name) {
  HttpRequest request;
  request.method = "POST";
  request.url = loopback_url(port, "/api/generate");
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = dump_json(json{{"model", name}, {"keep_alive", 0}, {"stream", false}});
  request.total_timeout = std::chrono::seconds(6);
  request.no_proxy = true;
  return http.fetch_ok(std::move(request)).has_value();
}

std::optional<std::string> owner_setting(server::AppState& state, std::string_view key) {
  if (!state.database) return std::nullopt;
  return db::get_setting(*state.database, nullptr, kOwnerAccountId, key);
}

// One re-probe check of the main lane; true when it stopped the lane.
bool reprobe_main_lane_once(server::AppState& state, int64_t now, int64_t last_restart) {
  lanes::LaneRuntimeState& lane_state = *state.lanes;
  const uint16_t port = lane_state.ports.main;
  if (port == 0) return false;
  const uint64_t chat_ms = chat::chat_state(state).turns->inflight.frontdesk_last_ms();
  ContextReprobeCheck check;
  check.now_unix = now;
  check.last_restart_unix = last_restart;
  check.last_chat_activity_unix = static_cast<int64_t>(chat_ms / 1000);
  // The cheap skips first (the window is not read yet), so an active chat costs no request to the
  // lane.
  if (const auto early = decide_context_reprobe(check);
      early == ContextReprobeVerdict::skip_recent_restart || early == ContextReprobeVerdict::skip_chat_active)
    return false;

  check.current_window = lanes::probe_llama_slots(lane_state.api_keys, port);
  if (!check.current_window) return false;
  HttpRequest props = lanes::lane_get_request(&lane_state.api_keys, port, "/props", std::chrono::seconds(2));
  props.no_proxy = true;
  check.native_window = native_window_from_props(fetch_json(*state.http_client, std::move(props)));
  uint64_t free_mb = 0;
  check.free_vram_mb = [&lane_state, &free_mb] {
    for (const auto& gpu : lanes::read_gpu_inventory_cached(lane_state)) free_mb = std::max(free_mb, gpu.vram_free_mb);
    return free_mb;
  };
  if (decide_context_reprobe(check) != ContextReprobeVerdict::restart) return false;

  auto supervisor = lane_state.supervisor.get();
  if (!supervisor) return false;
  log::out(fmt::format(
      "[Sivo] Dynamic ctx re-probe: idle lane at {}K < native {}K with {}MB free — restarting lane to grow one "
      "tier",
      *check.current_window / 1024, check.native_window / 1024, free_mb));
  // Only our own engine on that port is stopped; its watchdog starts it again with a window sized
  // for the memory now free, and the window it is asked for next is the new one.
  supervisor->stop_lane_on_port(port);
  lane_state.lane_windows.remove(port);
  return true;
}

}  // namespace

ContextReprobeVerdict decide_context_reprobe(const ContextReprobeCheck& c) {
  if (c.last_restart_unix != 0 && c.now_unix - c.last_restart_unix < kRestartSpacingSeconds)
    return ContextReprobeVerdict::skip_recent_restart;
  if (c.last_chat_activity_unix != 0 && c.now_unix - c.last_chat_activity_unix < kChatQuietSeconds)
    return ContextReprobeVerdict::skip_chat_active;
  if (!c.current_window) return ContextReprobeVerdict::skip_no_window;
  const uint32_t window = *c.current_window;
  if (window >= c.native_window) return ContextReprobeVerdict::at_native;
  const uint64_t free_mb = c.free_vram_mb ? c.free_vram_mb() : 0;
  if (free_mb < uint64_t{window} / 128 + 2048) return ContextReprobeVerdict::low_memory;
  return ContextReprobeVerdict::restart;
}

uint32_t native_window_from_props(const std::optional<json>& props) {
  if (!props || !props->is_object()) return kUnknownNativeWindow;
  const json* name = nullptr;
  if (auto it = props->find("model_path"); it != props->end() && it->is_string()) {
    name = &*it;
  } else if (const auto pointer = json::json_pointer("/default_generation_settings/model");
             props->contains(pointer) && props->at(pointer).is_string()) {
    name = &props->at(pointer);
  }
  if (!name) return kUnknownNativeWindow;
  const std::string& path = name->get_ref<const std::string&>();
  const size_t slash = path.find_last_of('/');
  const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  auto profile = context::lookup_local_model_profile(file);
  return profile && profile->max_context > 0 ? profile->max_context : kUnknownNativeWindow;
}

uint64_t auto_evict_idle_minutes(const std::optional<std::string>& setting) {
  if (!setting) return 10;
  const std::string_view t = text::trim(*setting);
  uint64_t minutes = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), minutes);
  return ec == std::errc() && end == t.data() + t.size() ? minutes : 10;
}

std::vector<std::string> OllamaIdleTracker::pass(HttpClient& http, std::span<const uint16_t> ports,
                                                 uint64_t idle_minutes, int64_t now) {
  std::vector<std::string> unloaded;
  if (idle_minutes == 0) return unloaded;
  const uint64_t limit = idle_minutes > UINT64_MAX / 60 ? UINT64_MAX : idle_minutes * 60;
  std::set<std::string> seen;
  for (uint16_t port : ports) {
    HttpRequest ps;
    ps.url = loopback_url(port, "/api/ps");
    ps.total_timeout = std::chrono::seconds(4);
    ps.no_proxy = true;
    auto answer = fetch_json(http, std::move(ps));
    if (!answer || !answer->is_object()) continue;
    auto models = answer->find("models");
    if (models == answer->end() || !models->is_array()) continue;
    for (const auto& model : *models) {
      if (!model.is_object()) continue;
      auto name_it = model.find("name");
      if (name_it == model.end() || !name_it->is_string()) continue;
      const std::string name = name_it->get<std::string>();
      const std::string key = fmt::format("{}|{}", port, name);
      auto expires_it = model.find("expires_at");
      const std::string expires =
          expires_it != model.end() && expires_it->is_string() ? expires_it->get<std::string>() : std::string();
      seen.insert(key);

      bool unload = false;
      {
        std::lock_guard lock(mutex_);
        auto tracked = tracked_.find(key);
        if (tracked == tracked_.end() || tracked->second.expires_at != expires) {
          // New, or used since the last pass: its idle time starts now.
          tracked_[key] = Seen{expires, now};
        } else {
          const int64_t idle = now - tracked->second.since_unix;
          unload = idle >= 0 && static_cast<uint64_t>(idle) >= limit;
        }
      }
      if (!unload) continue;
      if (unload_ollama_model(http, port, name)) {
        log::out(fmt::format(
            "[model-evict] unloaded idle ollama model '{}' on :{} (idle >= {}m per auto_evict_idle_minutes)", name,
            port, idle_minutes));
        unloaded.push_back(key);
      }
      // Tried either way: a model that stays loaded starts a new idle period at the next pass.
      std::lock_guard lock(mutex_);
      tracked_.erase(key);
    }
  }
  std::lock_guard lock(mutex_);
  std::erase_if(tracked_, [&seen](const auto& entry) { return !seen.contains(entry.first); });
  return unloaded;
}

std::map<std::string, OllamaIdleTracker::Seen> OllamaIdleTracker::tracked() const {
  std::lock_guard lock(mutex_);
  return tracked_;
}

boost::asio::awaitable<void> run_idle_lane_context_reprobe(std::shared_ptr<server::AppState> state,
                                                           server::TaskScope& scope) {
  auto last_restart = std::make_shared<int64_t>(0);
  while (true) {
    const bool go_on = co_await scope.sleep(kContextReprobeEvery);
    if (!go_on) co_return;
    const int64_t now = unix_seconds(scope.clock().system_now());
    std::function<bool()> check = [state, now, last_restart] {
      return reprobe_main_lane_once(*state, now, *last_restart);
    };
    const bool restarted = co_await server::run_blocking_work(*state, std::move(check));
    if (restarted) *last_restart = now;
  }
}

boost::asio::awaitable<void> run_ollama_idle_eviction(std::shared_ptr<server::AppState> state,
                                                      server::TaskScope& scope) {
  auto tracker = std::make_shared<OllamaIdleTracker>();
  while (true) {
    const int64_t now = unix_seconds(scope.clock().system_now());
    std::function<bool()> pass = [state, tracker, now] {
      const uint64_t minutes = auto_evict_idle_minutes(owner_setting(*state, "auto_evict_idle_minutes"));
      tracker->pass(*state->http_client, lanes::kOllamaPorts, minutes, now);
      return true;
    };
    co_await server::run_blocking_work(*state, std::move(pass));
    const bool go_on = co_await scope.sleep(kOllamaEvictionEvery);
    if (!go_on) co_return;
  }
}

}  // namespace sivo::background
