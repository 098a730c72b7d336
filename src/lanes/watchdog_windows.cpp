#include "lanes/watchdog_windows.h"

namespace sivo::lanes {
namespace {

std::chrono::seconds window(const Env& env, std::string_view name, std::chrono::seconds fallback) {
  return std::chrono::seconds(env::clamped_int(env, name, fallback.count(), 1, fallback.count()));
}

}  // namespace

WatchdogWindows watchdog_windows(const Env& env) {
  const WatchdogWindows d;
  return WatchdogWindows{
      .idle_tick = window(env, "SIVO_WATCHDOG_IDLE_TICK_SECS", d.idle_tick),
      .busy_tick = window(env, "SIVO_WATCHDOG_BUSY_TICK_SECS", d.busy_tick),
      .down_tick = window(env, "SIVO_WATCHDOG_DOWN_TICK_SECS", d.down_tick),
      .restart_cooldown = window(env, "SIVO_WATCHDOG_RESTART_COOLDOWN_SECS", d.restart_cooldown),
      .demand_window = window(env, "SIVO_MODEL_DEMAND_WINDOW_SECS", d.demand_window),
      .idle_unload_minute = window(env, "SIVO_VRAM_IDLE_UNLOAD_MINUTE_SECS", d.idle_unload_minute),
  };
}

}  // namespace sivo::lanes
