#include "lanes/gpu_inventory_cache.h"

namespace sivo::lanes {

GpuInventoryCache::GpuInventoryCache(Probe probe, const Clock* clock)
    : probe_(probe ? std::move(probe) : Probe(probe_gpu_inventory)),
      clock_(clock ? clock : &SystemClock::instance()) {}

std::vector<GpuInventoryEntry> GpuInventoryCache::read() {
  std::unique_lock lock(mutex_);
  if (probing_) {
    // Another caller's probe is under way: its list is as fresh as ours would be.
    const uint64_t running = probes_;
    probed_.wait(lock, [&] { return !probing_ || probes_ != running; });
    if (entries_) return *entries_;
  }
  if (entries_ && clock_->steady_now() - probed_at_ < kFreshFor) return *entries_;
  probing_ = true;
  lock.unlock();
  std::vector<GpuInventoryEntry> fresh;
  try {
    fresh = probe_();
  } catch (...) {
    // A probe that throws leaves the list empty rather than the cache stuck in "probing".
    fresh.clear();
  }
  lock.lock();
  entries_ = fresh;
  probed_at_ = clock_->steady_now();
  ++probes_;
  probing_ = false;
  lock.unlock();
  probed_.notify_all();
  return fresh;
}

uint64_t GpuInventoryCache::probes_run() const {
  std::lock_guard lock(mutex_);
  return probes_;
}

}  // namespace sivo::lanes
