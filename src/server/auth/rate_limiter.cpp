#include "server/auth/rate_limiter.h"

#include <algorithm>

namespace sivo::server::auth {
bool RateLimiter::allows(std::string_view key, int64_t now_ms) {
  now_ms = std::max<int64_t>(0, now_ms);
  std::lock_guard lock(mutex_);
  if (windows_.size() > kRateTablePruneAbove) {
    std::erase_if(windows_, [&](const auto& entry) { return entry.second.idle(now_ms, kRateWindowMillis); });
  }
  return windows_[std::string(key)].admit(now_ms, kRateLimitPerWindow, kRateWindowMillis);
}

size_t RateLimiter::key_count() const {
  std::lock_guard lock(mutex_);
  return windows_.size();
}

}  // namespace sivo::server::auth
