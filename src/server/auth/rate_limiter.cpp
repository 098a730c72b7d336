#include "server/auth/rate_limiter.h"

#include <algorithm>

namespace sivo::server::auth {
namespace {

// A time stamp in the future counts as just now.
int64_t age(int64_t now, int64_t then) { return std::max<int64_t>(0, now - then); }

}  // namespace

bool RateLimiter::allows(std::string_view key, int64_t now_ms) {
  now_ms = std::max<int64_t>(0, now_ms);
  std::lock_guard lock(mutex_);
  if (windows_.size() > kRateTablePruneAbove) {
    std::erase_if(windows_, [&](const auto& entry) {
      return entry.second.empty() || age(now_ms, entry.second.back()) >= kRateWindowMillis;
    });
  }
  auto& window = windows_[std::string(key)];
  while (!window.empty() && age(now_ms, window.front()) >= kRateWindowMillis) window.pop_front();
  if (window.size() >= kRateLimitPerWindow) return false;
  window.push_back(now_ms);
  return true;
}

size_t RateLimiter::key_count() const {
  std::lock_guard lock(mutex_);
  return windows_.size();
}

}  // namespace sivo::server::auth
