// The node's last model discovery result, kept a day per total-RAM size, and the lock that lets
// one discovery talk to the hub at a time (a caller that arrives meanwhile waits and then reads
// what the first one stored).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace sivo::server {

struct ModelDiscoveryCache {
  std::timed_mutex run;  // held for one whole discovery
  // Written and read only while `run` is held.
  std::optional<std::chrono::steady_clock::time_point> fetched_at;
  uint64_t total_ram_mb = 0;
  std::optional<std::string> models_json;  // the answered `models` list
};

}  // namespace sivo::server
