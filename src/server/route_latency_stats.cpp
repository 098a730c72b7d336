#include "server/route_latency_stats.h"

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

void RouteLatencyStats::record(const std::string& key, bool logged, int status, uint64_t duration_ms) {
  std::lock_guard lock(mutex_);
  auto it = routes_.find(key);
  if (it == routes_.end()) {
    const std::string& slot = routes_.size() >= kMaxRouteKeys ? std::string(kOtherRouteKey) : key;
    it = routes_.try_emplace(slot).first;
  }
  RouteStats& s = it->second;
  s.count = saturating_add(s.count, 1);
  if (logged) s.logged = saturating_add(s.logged, 1);
  if (status >= 400) s.errors = saturating_add(s.errors, 1);
  s.total_ms = saturating_add(s.total_ms, duration_ms);
  s.max_ms = std::max(s.max_ms, duration_ms);
}

RouteLatencyStats::Snapshot RouteLatencyStats::snapshot() const {
  std::lock_guard lock(mutex_);
  return Snapshot{started_, routes_};
}

void RouteLatencyStats::restart(std::chrono::steady_clock::time_point started) {
  std::lock_guard lock(mutex_);
  started_ = started;
  routes_.clear();
}

RouteLatencyStats& route_latency_stats() {
  // Created on first use, by the middleware or the reader, whichever comes first.
  static RouteLatencyStats table(SystemClock::instance().steady_now());
  return table;
}

void reset_route_latency_stats() { route_latency_stats().restart(SystemClock::instance().steady_now()); }

}  // namespace sivo::server
