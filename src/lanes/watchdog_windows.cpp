#include "lanes/watchdog_windows.h"

#include "core/env_table.h"

namespace sivo::lanes {

// Each window's row holds the production window as its default and as the top of its range, so
// a setting can only shorten it.
WatchdogWindows watchdog_windows(const Env& env) {
  return WatchdogWindows{
      .idle_tick = env::seconds(env, "SIVO_WATCHDOG_IDLE_TICK_SECS"),
      .busy_tick = env::seconds(env, "SIVO_WATCHDOG_BUSY_TICK_SECS"),
      .down_tick = env::seconds(env, "SIVO_WATCHDOG_DOWN_TICK_SECS"),
      .restart_cooldown = env::seconds(env, "SIVO_WATCHDOG_RESTART_COOLDOWN_SECS"),
      .demand_window = env::seconds(env, "SIVO_MODEL_DEMAND_WINDOW_SECS"),
      .idle_unload_minute = env::seconds(env, "SIVO_VRAM_IDLE_UNLOAD_MINUTE_SECS"),
  };
}

}  // namespace sivo::lanes
