// One sample of what the machine and its person are doing, taken by reading system files and
// running a handful of standard desktop tools: disk, memory, load and GPU use, how long the person
// has been idle, whether the session is locked or a microphone is live, the app's own error lines,
// which of the node's lanes answer, the window in front. Each probe is optional: a tool that is
// missing or fails leaves its field unknown, so a sample is taken on any machine and never fails.
// The world-sense task takes one every tick and keeps the latest in the node's state, where the
// notice queue reads whether the person is available.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/guarded.h"

namespace sivo::server {

struct AppState;

enum class TriState : uint8_t { no, yes, unknown };

struct GpuLoad {
  uint32_t index = 0;
  uint32_t utilization_percent = 0;
  uint64_t memory_used_mb = 0;
  uint64_t memory_total_mb = 0;
  std::optional<std::string> shared_with;  // "{name} ({MB}MB)" of another program on the GPU
};

struct WorldSenseSample {
  uint64_t unix_time = 0;
  uint8_t hour = 0;
  std::optional<uint8_t> disk_used_percent;
  std::optional<uint8_t> memory_used_percent;
  std::optional<uint16_t> load_percent;
  std::vector<GpuLoad> gpus;
  std::optional<uint64_t> idle_seconds;
  uint32_t recent_error_count = 0;
  std::vector<uint16_t> open_service_ports;
  std::optional<std::string> active_window;
  TriState session_locked = TriState::unknown;
  TriState microphone_live = TriState::unknown;
  std::optional<float> memory_pressure_avg10;
  TriState online = TriState::unknown;  // the world-sense task fills it from its own probe
  uint8_t battery_saver = 0;
  uint8_t hot = 0;
  uint8_t plugged = 0;
};

// Where a sample reads from: the node's own values, so a test points them at files of its own.
struct WorldSenseSources {
  uint64_t unix_time = 0;                      // the node's clock
  std::filesystem::path proc = "/proc";        // meminfo, loadavg, pressure/memory
  std::filesystem::path disk = "/";            // the file system whose use df reports
  std::vector<uint16_t> service_ports;         // the node's lanes, tried in order
  std::chrono::milliseconds tool_limit{5000};  // the most one tool may take
  unsigned cpu_count = 1;                      // the usable cores
  std::optional<std::string> tool_path;        // a PATH for the tools; the node's own when none
};

// Takes one sample; the three flags are copied unchanged. Blocking: it runs the tools one after
// another, so call it from blocking work.
WorldSenseSample sample_world_sense(uint8_t battery_saver, uint8_t hot, uint8_t plugged,
                                    const WorldSenseSources& sources);

// The parsers of the probes, each from the text its tool or file gives.
std::optional<uint8_t> df_used_percent(std::string_view df_output);
std::optional<uint8_t> meminfo_used_percent(std::string_view meminfo);
std::optional<uint16_t> loadavg_percent(std::string_view loadavg, unsigned cpu_count);
std::vector<GpuLoad> nvidia_gpu_loads(std::string_view query_gpu_output);
// Marks each GPU another program holds memory on (not this process, not our own model servers).
void mark_gpu_neighbours(std::vector<GpuLoad>& gpus, std::string_view compute_apps_output,
                         std::string_view gpu_uuids_output, int64_t own_pid);
TriState locked_hint(std::optional<std::string_view> loginctl_output);
TriState microphone_live_from(std::optional<std::string_view> pw_dump_output);
std::optional<float> memory_pressure_avg10(std::string_view pressure);

// Whether the person is away from a notice: the session is locked or a microphone is live.
bool person_unavailable(const WorldSenseSample& sample);

// The device's situation in one line for a prompt: the latest WorldSense summary the node keeps;
// before the first tick, this device's own readings of /proc and /sys. Blocking (call it from
// blocking work).
std::optional<std::string> device_situation_line(const AppState& state);
// The same over the summary slot the state keeps.
std::optional<std::string> device_situation_line(const Guarded<std::optional<std::string>>& kept);

}  // namespace sivo::server
