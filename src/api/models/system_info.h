// What this machine is, for the setup and diagnostics pages (GET /api/system/info: memory,
// processor cores, GPUs, python, the per-route request statistics) and as a short status
// (GET /api/system and GET /system/info: host name, processor use over 200 ms, memory).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/models/models_deps.h"
#include "lanes/gpu_inventory.h"
#include "server/route_latency_stats.h"
#include "server/route_table.h"

namespace sivo::api::models {

// None when a python interpreter was found on first use (SIVO_PYTHON, else python3, else
// python), else "no interpreter on this platform"; computed once per process.
std::optional<std::string> python_unavailable_reason();

// The request statistics: routes by total time, then count (both largest first), then route text;
// the first 50 listed, the sums over all.
nlohmann::json request_totals_json(const server::RouteLatencyStats::Snapshot& stats,
                                   std::chrono::steady_clock::time_point now);

struct SystemMemory {
  uint64_t total_mb = 1;
  uint64_t available_mb = 1;
  uint64_t used_mb = 0;
};
// From /proc/meminfo: total at least 1, available (MemAvailable, else total - used) at least 1.
SystemMemory read_system_memory(const std::filesystem::path& meminfo = "/proc/meminfo");

// Logical processors: the available parallelism, else the "processor" lines of /proc/cpuinfo,
// else 1.
uint64_t logical_cpu_count(const std::filesystem::path& cpuinfo = "/proc/cpuinfo");

// Whole-machine processor use between two /proc/stat readings, rounded, 0..100; none when the
// text holds no "cpu" line or no time passed.
std::optional<int> cpu_percent_between(std::string_view stat_before, std::string_view stat_after);

struct SystemInfoInputs {
  std::vector<lanes::GpuInventoryEntry> gpus;
  SystemMemory memory;
  uint64_t cpu_cores = 1;
  std::string device_id;
  std::string device_name;
  int64_t uptime_secs = 0;
  bool python_on_path = false;
  std::optional<std::string> python_unavailable;
  nlohmann::json request_totals;
  nlohmann::json smart_defaults;       // the setup recommendation for this device
  nlohmann::json sivolith_candidates;  // the candidates' install status, no checksums
};
nlohmann::json system_info_answer(const SystemInfoInputs& in);

server::RouteTable system_info_routes(const std::shared_ptr<const ModelsDeps>& deps);

// One interface's byte counters of /proc/net/dev.
struct InterfaceBytes {
  std::string name;
  uint64_t rx = 0;
  uint64_t tx = 0;
};
std::vector<InterfaceBytes> parse_net_dev(std::string_view text);

// The network figures between snapshots: the counters of the previous one and when it was taken.
struct NetworkTracker {
  std::map<std::string, std::pair<uint64_t, uint64_t>> last;
  std::optional<std::chrono::steady_clock::time_point> at;
};
// {"rx_per_sec", "rx_total", "tx_per_sec", "tx_total"} over the interfaces that count (not "lo",
// "docker*" or "br-*") since the tracker's last sample, which becomes this one; null when none
// counts. A counter that went backwards adds nothing; an interface first seen adds nothing yet.
nlohmann::json network_rates(NetworkTracker& tracker, const std::vector<InterfaceBytes>& now_counters,
                             std::chrono::steady_clock::time_point now);
// "<hours>h <minutes>m".
std::string uptime_text(int64_t seconds);

}  // namespace sivo::api::models
