// Per-route request statistics: one process-wide table, keyed by method and normalised path,
// counting requests, logged requests, errors and durations. The request middleware adds to it;
// the system information route reads it. Its size is bounded (256 route keys and "(other)")
// however many distinct paths clients send. The io threads count into shards of their own, so
// that counting a request takes no lock the other threads are taking; a snapshot adds them up.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace sivo::server {

inline constexpr size_t kMaxRouteKeys = 256;
inline constexpr size_t kMaxRouteKeyPathBytes = 200;
inline constexpr std::string_view kOtherRouteKey = "(other)";

struct RouteStats {
  uint64_t count = 0;
  uint64_t logged = 0;
  uint64_t errors = 0;  // answered with status 400 or more
  uint64_t total_ms = 0;
  uint64_t max_ms = 0;

  bool operator==(const RouteStats&) const = default;
};

// "METHOD /path" with every all-digit segment replaced by "{n}"; "(other)" for a path longer
// than 200 bytes.
std::string route_key(std::string_view method, std::string_view path);

class RouteLatencyStats {
 public:
  explicit RouteLatencyStats(std::chrono::steady_clock::time_point started) : started_(started) {}

  // Counts one request under its key, or under "(other)" when the key is new and the table is
  // full. Every addition saturates.
  void record(const std::string& key, bool logged, int status, uint64_t duration_ms);

  struct Snapshot {
    std::chrono::steady_clock::time_point started;
    std::map<std::string, RouteStats> routes;
  };
  Snapshot snapshot() const;
  // Empties the table and starts a new window.
  void restart(std::chrono::steady_clock::time_point started);

 private:
  static constexpr size_t kShards = 16;
  struct alignas(64) Shard {
    mutable std::mutex mutex;
    std::map<std::string, RouteStats, std::less<>> routes;  // guarded by mutex
  };
  // The key a new entry of `key` is counted under: itself while the table has room, else
  // "(other)". Called with keys_mutex_ held.
  std::string admitted_key(const std::string& key);

  mutable std::mutex keys_mutex_;
  std::chrono::steady_clock::time_point started_;  // guarded by keys_mutex_
  std::set<std::string, std::less<>> keys_;        // every key of any shard; guarded by keys_mutex_
  std::array<Shard, kShards> shards_;
};

// The process-wide table, created (and its start instant taken) on first use.
RouteLatencyStats& route_latency_stats();
// Empties the process-wide table and restarts its window; for tests.
void reset_route_latency_stats();

}  // namespace sivo::server
