// The main lane's watchdog: each tick it checks the chat lane's health, restarts a lane that stays
// down (after three failed checks, or at once when someone wants it, with cool-downs and a
// back-off after repeated restarts), brings back a lane after its thermal stop and restarts one
// whose log shows an accelerator failure. Restarts go through request_llama_restart.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "core/time.h"

namespace sivo::lanes {

class LaneSupervisor;

// The readings of other subsystems the watchdog consults; all quiet until their owners exist.
struct WatchdogReadings {
  std::function<uint64_t()> local_generations_in_flight = [] { return uint64_t{0}; };
  std::function<bool()> chat_demand_recent = [] { return false; };
  std::function<bool(uint16_t)> lane_is_processing = [](uint16_t) { return false; };
  std::function<bool(uint16_t)> port_is_parked = [](uint16_t) { return false; };
};

class MainLaneWatchdog {
 public:
  MainLaneWatchdog(LaneSupervisor& lanes, uint16_t port, Clock& clock, WatchdogReadings readings = {});
  // One check (everything after the sleep); returns the interval before the next one.
  std::chrono::seconds tick();
  // Sleeps and ticks until `stop` is set.
  void run(const std::atomic<bool>& stop);
  uint32_t restart_count() const { return restart_count_; }
  uint32_t failure_streak() const { return failure_streak_; }

 private:
  bool throttle(std::chrono::seconds every);
  LaneSupervisor& lanes_;
  uint16_t port_;
  Clock& clock_;
  WatchdogReadings readings_;
  std::chrono::seconds interval_{30};
  uint32_t healthy_streak_ = 0, failure_streak_ = 0, failed_checks_ = 0, restart_count_ = 0;
  std::chrono::steady_clock::time_point last_restart_, last_log_;
};

}  // namespace sivo::lanes
