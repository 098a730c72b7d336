// The windows the main lane's watchdog and its VRAM idle pass wait out: the tick intervals, the
// cool-down before a lane whose process is gone is restarted, how long a model request counts as
// recent demand, and the length of one minute of the idle-unload window. Each is a setting of the
// node's environment whose default is the production value; a setting may only shorten it, so
// tests make them a second or two and nothing else changes.
#pragma once

#include <chrono>

#include "core/env.h"

namespace sivo::lanes {

struct WatchdogWindows {
  std::chrono::seconds idle_tick{30};           // healthy lane, nobody using it
  std::chrono::seconds busy_tick{5};            // healthy lane under load or recent demand
  std::chrono::seconds down_tick{3};            // lane not answering
  std::chrono::seconds restart_cooldown{90};    // since the last restart (or the watchdog's start)
  std::chrono::seconds demand_window{60};       // a model request this recent is still demand
  std::chrono::seconds idle_unload_minute{60};  // one minute of the idle-unload window
};

// SIVO_WATCHDOG_IDLE_TICK_SECS (1-30), SIVO_WATCHDOG_BUSY_TICK_SECS (1-5),
// SIVO_WATCHDOG_DOWN_TICK_SECS (1-3), SIVO_WATCHDOG_RESTART_COOLDOWN_SECS (1-90),
// SIVO_MODEL_DEMAND_WINDOW_SECS (1-60) and SIVO_VRAM_IDLE_UNLOAD_MINUTE_SECS (1-60); unset or
// unparsable keeps the default, a value out of range is clamped into it.
WatchdogWindows watchdog_windows(const Env& env);

}  // namespace sivo::lanes
