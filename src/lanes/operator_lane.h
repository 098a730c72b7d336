// The operator lane: the lane the agent's model runs on (the operator port, by default the main
// lane's). Its autostart decides the GPUs and the model, takes over a healthy server already on
// the port, shares the main lane when it serves the same model on the same GPUs, and otherwise
// launches a lane of its own; its watchdog restarts it when it stays down.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/time.h"
#include "lanes/gpu_selection.h"
#include "lanes/model_folders.h"
#include "lanes/watchdog_readings.h"

namespace sivo::lanes {

class LaneSupervisor;

struct OperatorAutostartResult {
  enum class Kind { skipped, running, failed };
  Kind kind = Kind::skipped;
  std::string text;  // running: what serves the lane; failed: the launch's error
};

// The agent's model setting of agent `id` in the "agents" settings JSON: nothing for a missing or
// empty model, or "local" / "auto".
std::optional<std::string> agent_model_setting(const std::optional<std::string>& agents, std::string_view id);

// (configured, usable): the operator's explicit GPU choice (its agent, setting or variable), else
// the operator role's resolved list; usable keeps the in-range GPUs of at least 2048 MiB.
std::pair<GpuIndices, GpuIndices> operator_usable_gpu_indices(const SettingReader& settings, const Env& env,
                                                              const std::vector<GpuInfo>& gpus);

// SIVO_LLAMA_LAUNCH_DRY_RUN, else SIVO_OPERATOR_LANE_DRY_RUN, on.
bool operator_lane_dry_run(const Env& env);

// A model named by settings, agents or the environment as a file we may hand to an engine: it
// resolves to a ".gguf" file whose real path (links followed) lies inside one of the model folders.
std::optional<std::filesystem::path> confined_model_file(const FolderContext& folders, std::string_view name);

// "[0, 1]": the list as the operator lines print it.
std::string debug_gpu_list(const GpuIndices& list);

// The operator lane's watchdog: every 30 s it checks the lane and restarts it through the operator
// autostart when it stays unhealthy (three failed checks, no process of ours still running, 120 s
// since the last restart) or its log shows an accelerator failure; never inside a lane's cold-load
// grace, during a media render, while the lane is parked, or when the main lane does its work.
class OperatorLaneWatchdog {
 public:
  OperatorLaneWatchdog(LaneSupervisor& lanes, uint16_t port, Clock& clock, WatchdogReadings readings = {});
  void tick();
  // Rests an interval and ticks, until `rest` says the lanes are stopping.
  void run(const std::function<bool(Clock::Duration)>& rest);
  uint32_t failure_streak() const { return failure_streak_; }
  uint32_t healthy_streak() const { return healthy_streak_; }
  static constexpr std::chrono::seconds kInterval{30};

 private:
  void report(const OperatorAutostartResult& result);
  LaneSupervisor& lanes_;
  uint16_t port_;
  Clock& clock_;
  WatchdogReadings readings_;
  uint32_t healthy_streak_ = 0, failure_streak_ = 0;
  std::chrono::steady_clock::time_point last_restart_;
};

}  // namespace sivo::lanes
