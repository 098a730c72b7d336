// The request rate limit of the account layer: per client key, at most 600 accepted requests in any
// 60-second window. Refused requests do not extend a client's window. Idle keys are pruned only
// once the table holds more than 8,192 keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/auth/sliding_window.h"

namespace sivo::server::auth {

inline constexpr size_t kRateLimitPerWindow = 600;
inline constexpr int64_t kRateWindowMillis = 60'000;
inline constexpr size_t kRateTablePruneAbove = 8'192;

class RateLimiter {
 public:
  // Records the request and returns true when the client is within its limit; false, recording
  // nothing, when it is not. `now_ms` is wall-clock Unix milliseconds.
  bool allows(std::string_view key, int64_t now_ms);
  size_t key_count() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, SlidingWindow> windows_;
};

}  // namespace sivo::server::auth
