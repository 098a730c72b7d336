#include "server/route_latency_stats.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "core/time.h"

namespace sivo::server {
namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::string route_key(std::string_view method, std::string_view path) {
  if (path.size() > kMaxRouteKeyPathBytes) return std::string(kOtherRouteKey);
  std::string key(method);
  key += ' ';
  while (true) {
    const size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    key += all_digits(segment) ? std::string_view("{n}") : segment;
    if (slash == std::string_view::npos) break;
    key += '/';
    path.remove_prefix(slash + 1);
  }
  return key;
}

namespace {

// Each thread counts into one shard, handed out in turn as threads first count.
size_t this_thread_shard(size_t shards) {
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine % shards;
}

void add_into(RouteStats& into, const RouteStats& more) {
  into.count = saturating_add(into.count, more.count);
  into.logged = saturating_add(into.logged, more.logged);
  into.errors = saturating_add(into.errors, more.errors);
  into.total_ms = saturating_add(into.total_ms, more.total_ms);
  into.max_ms = std::max(into.max_ms, more.max_ms);
}

}  // namespace

std::string RouteLatencyStats::admitted_key(const std::string& key) {
  if (keys_.contains(key)) return key;
  if (keys_.size() >= kMaxRouteKeys) {
    keys_.emplace(kOtherRouteKey);
    return std::string(kOtherRouteKey);
  }
  keys_.insert(key);
  return key;
}

void RouteLatencyStats::record(const std::string& key, bool logged, int status, uint64_t duration_ms) {
  const RouteStats one{.count = 1,
                       .logged = logged ? 1u : 0u,
                       .errors = status >= 400 ? 1u : 0u,
                       .total_ms = duration_ms,
                       .max_ms = duration_ms};
  Shard& shard = shards_[this_thread_shard(kShards)];
  {
    std::lock_guard lock(shard.mutex);
    if (const auto it = shard.routes.find(key); it != shard.routes.end()) {
      add_into(it->second, one);
      return;
    }
  }
  // A key this shard has not counted yet: the table-wide bound decides. The key lock comes before
  // a shard's lock, here as in restart.
  std::lock_guard keys_lock(keys_mutex_);
  std::lock_guard lock(shard.mutex);
  add_into(shard.routes[admitted_key(key)], one);
}

RouteLatencyStats::Snapshot RouteLatencyStats::snapshot() const {
  Snapshot out;
  {
    std::lock_guard lock(keys_mutex_);
    out.started = started_;
  }
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    for (const auto& [key, stats] : shard.routes) add_into(out.routes[key], stats);
  }
  return out;
}

void RouteLatencyStats::restart(std::chrono::steady_clock::time_point started) {
  std::lock_guard keys_lock(keys_mutex_);
  started_ = started;
  keys_.clear();
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    shard.routes.clear();
  }
}

RouteLatencyStats& route_latency_stats() {
  // Created on first use, by the middleware or the reader, whichever comes first.
  static RouteLatencyStats table(SystemClock::instance().steady_now());
  return table;
}

void reset_route_latency_stats() { route_latency_stats().restart(SystemClock::instance().steady_now()); }

}  // namespace sivo::server
