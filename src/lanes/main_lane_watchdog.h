// The main lane's watchdog: each tick it checks the chat lane's health, restarts a lane that stays
// down (after three failed checks, or at once when someone wants it, with cool-downs and a
// back-off after repeated restarts), brings back a lane after its thermal stop and restarts one
// whose log shows an accelerator failure. Each tick also runs the VRAM idle pass (park idle lanes,
// wake parked ones on demand). Restarts go through request_llama_restart.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/time.h"
#include "lanes/launch_command.h"
#include "lanes/watchdog_readings.h"
#include "lanes/watchdog_windows.h"

namespace sivo::lanes {

class LaneSupervisor;

// The context window a lane that answered /health but failed its generation is recorded with: the
// lane's own slot window, else the chat lane's window override, else yarn_context_tokens (a number
// of at least 1, raised to 8192 and capped at 1048576), else 262144.
uint32_t failed_generation_context_window(std::optional<uint32_t> slot_window, const LaunchSettings& settings);

class MainLaneWatchdog {
 public:
  MainLaneWatchdog(LaneSupervisor& lanes, uint16_t port, Clock& clock, WatchdogReadings readings = {},
                   WatchdogWindows windows = {});
  // One check (everything after the sleep); returns the interval before the next one.
  std::chrono::seconds tick();
  // The interval chosen by the last tick (by default 30 s idle, 5 s under load, 3 s while the lane
  // is down).
  std::chrono::seconds interval() const { return interval_; }
  // Rests an interval and ticks, until `rest` says the lanes are stopping.
  void run(const std::function<bool(Clock::Duration)>& rest);
  uint32_t restart_count() const { return restart_count_; }
  uint32_t failure_streak() const { return failure_streak_; }

 private:
  bool throttle(std::chrono::seconds every);
  bool slot_busy();
  LaneSupervisor& lanes_;
  uint16_t port_;
  Clock& clock_;
  WatchdogReadings readings_;
  WatchdogWindows windows_;
  std::chrono::seconds interval_;
  uint32_t healthy_streak_ = 0, failure_streak_ = 0, failed_checks_ = 0, restart_count_ = 0;
  std::chrono::steady_clock::time_point last_restart_, last_log_;
};

}  // namespace sivo::lanes
