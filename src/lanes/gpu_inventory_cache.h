// The node's short-lived copy of the GPU inventory: request handlers, the chat and the model store
// read it instead of probing, so the outside tools run at most once per two seconds, and only one
// probe runs at a time (a caller that arrives while one runs waits for its list rather than
// starting a second nvidia-smi behind a hung one).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "core/time.h"
#include "lanes/gpu_inventory.h"

namespace sivo::lanes {

class GpuInventoryCache {
 public:
  using Probe = std::function<std::vector<GpuInventoryEntry>()>;
  static constexpr std::chrono::seconds kFreshFor{2};

  // The real probe and clock when none are given.
  explicit GpuInventoryCache(Probe probe = {}, const Clock* clock = nullptr);
  GpuInventoryCache(const GpuInventoryCache&) = delete;
  GpuInventoryCache& operator=(const GpuInventoryCache&) = delete;

  // The stored list while it is under two seconds old; otherwise one probe (shared by every caller
  // that asks while it runs) and its list.
  std::vector<GpuInventoryEntry> read();
  // How many probes have run (for tests and the status routes).
  uint64_t probes_run() const;

 private:
  Probe probe_;
  const Clock* clock_;
  mutable std::mutex mutex_;
  std::condition_variable probed_;
  bool probing_ = false;
  uint64_t probes_ = 0;
  std::optional<std::vector<GpuInventoryEntry>> entries_;
  std::chrono::steady_clock::time_point probed_at_{};
};

}  // namespace sivo::lanes
