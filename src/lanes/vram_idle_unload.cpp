// The VRAM idle pass the main lane's watchdog runs every tick: wakes parked lanes when someone
// wants the local models, keeps an idle clock per lane port, parks (stops) lanes idle longer than
// the configured window to free GPU memory, and unparks lanes that came back by other means.
#include <fmt/format.h>

#include <charconv>

#include "core/env_table.h"
#include "core/log.h"
#include "core/text.h"
#include "lanes/lane_probes.h"
#include "lanes/lane_supervisor.h"
#include "lanes/watchdog_windows.h"
#include "lanes/work_admission.h"

namespace sivo::lanes {
namespace {

uint64_t parse_minutes(std::string_view text_in) {
  const std::string_view t = text::trim(text_in);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return ec == std::errc() && p == t.data() + t.size() ? v : 0;
}

}  // namespace

uint64_t LaneSupervisor::idle_unload_minutes() {
  // The variable, when set at all, alone decides (an empty value switches the pass off).
  if (auto v = config_.env->get("SIVO_VRAM_IDLE_UNLOAD_MINUTES")) return parse_minutes(*v);
  if (auto s = read_setting("vram_idle_unload_minutes")) return parse_minutes(*s);
  return 0;
}

void LaneSupervisor::vram_idle_pass(uint16_t main_port, const WatchdogReadings& readings) {
  const uint64_t minutes = idle_unload_minutes();
  if (minutes == 0) return;
  const bool unload_all = env::on(*config_.env, "SIVO_VRAM_IDLE_UNLOAD_ALL");
  const uint16_t operator_port = runtime_->ports.operator_lane;
  ParkedLanes& parked = runtime_->parked;

  const bool demand = readings.local_generations_in_flight() != 0 || readings.chat_demand_recent();
  if (demand) {
    if (parked.unpark_lane_port(main_port)) {
      log::out(fmt::format(
          "[Sivo] llama watchdog: demand while chat lane parked (VRAM idle unload) -- waking port {}",
          main_port));
      request_llama_restart(main_port, "vram_idle_wake");
    } else if (!probe_lane_health(runtime_->api_keys, main_port)) {
      log::out(fmt::format(
          "[Sivo] llama watchdog: demand while chat lane on port {} is down -- restarting now instead of "
          "waiting out the health misses",
          main_port));
      request_llama_restart(main_port, "demand_while_down");
    }
    if (operator_port != main_port && readings.media_renders_in_progress() == 0 &&
        parked.unpark_lane_port(operator_port)) {
      log::out(fmt::format(
          "[Sivo] llama watchdog: demand while operator lane parked (VRAM idle unload) -- waking port {}",
          operator_port));
      spawn_background([this, operator_port] {
        auto outcome = autostart_operator_lane(operator_port);
        if (outcome.kind == OperatorAutostartResult::Kind::failed)
          log::err(fmt::format("[Sivo] VRAM idle wake: operator lane restart failed: {}", outcome.text));
        else if (outcome.kind == OperatorAutostartResult::Kind::skipped)
          log::out(
              "[Sivo] VRAM idle wake: operator lane restart declined (no configured operator GPU/model)");
        else
          log::out(fmt::format("[Sivo] VRAM idle wake: operator lane restart requested: {}", outcome.text));
      });
    }
  }

  struct Row {
    uint16_t port;
    bool running;
    std::chrono::steady_clock::time_point started_at;
  };
  std::vector<Row> rows;
  {
    std::lock_guard lock(lanes_mutex_);
    for (auto& l : lanes_) {
      if (l.child && l.child->try_wait()) l.child.reset();
      auto it = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.port == l.port; });
      if (it == rows.end()) {
        rows.push_back(Row{l.port, l.child != nullptr, l.started_at});
      } else {
        it->running = it->running || l.child != nullptr;
        it->started_at = std::max(it->started_at, l.started_at);
      }
    }
  }

  std::lock_guard clock_lock(idle_mutex_);
  std::erase_if(idle_clock_, [&](const auto& entry) {
    return std::none_of(rows.begin(), rows.end(), [&](const Row& r) { return r.port == entry.first; });
  });
  // One minute of the window is 60 s unless a test shortened it.
  const auto minute = watchdog_windows(*config_.env).idle_unload_minute;
  const auto window =
      std::chrono::seconds(minutes > UINT64_MAX / 60 ? UINT64_MAX / 60 : minutes) * minute.count();
  for (const Row& row : rows) {
    const uint16_t port = row.port;
    if (parked.port_is_parked(port) && (row.running || probe_lane_health(runtime_->api_keys, port))) {
      parked.unpark_lane_port(port);
      log::out(fmt::format(
          "[Sivo] llama watchdog: parked lane on port {} is serving again -- resuming normal management",
          port));
    }
    if (!row.running) {
      idle_clock_.erase(port);
      continue;
    }
    const auto now = config_.clock->steady_now();
    bool eligible = false;
    if (demand && (port == main_port || port == operator_port)) {
      idle_clock_[port] = now;
    } else {
      const bool busy = readings.lane_is_processing ? readings.lane_is_processing(port)
                                                    : lane_is_processing(&runtime_->api_keys, port);
      if (busy)
        idle_clock_[port] = now;
      else {
        idle_clock_.try_emplace(port, now);
        eligible = true;
      }
    }
    const auto since = std::max(idle_clock_[port], row.started_at);
    const auto idle = std::chrono::duration_cast<std::chrono::seconds>(now - since);
    if (!eligible || idle < window || (!unload_all && port == main_port)) continue;
    const std::optional<std::string> model = stop_lane_on_port(port);
    parked.park(port);
    idle_clock_.erase(port);
    log::out(fmt::format(
        "[Sivo] llama watchdog: lane on port {} idle {}s (window {}m) -- stopped {} to free VRAM; the next "
        "request cold-starts it (~9s here)",
        port, idle.count(), minutes, model ? *model : std::string("its model")));
  }
}

}  // namespace sivo::lanes
