#include "server/auth/sign_in_limiter.h"

#include <algorithm>
#include <limits>

namespace sivo::server::auth {

int64_t sign_in_lock_millis(uint32_t failures) {
  if (failures <= 4) return 0;
  switch (failures) {
    case 5:
      return 15'000;
    case 6:
      return 60'000;
    case 7:
      return 300'000;
    case 8:
      return 1'800'000;
    default:
      return 7'200'000;
  }
}

SignInLimit SignInLimiter::check(std::string_view key, int64_t now_ms) {
  {
    std::lock_guard lock(window_mutex_);
    if (!attempts_.admit(now_ms, kSignInChecksPerWindow, kSignInWindowMillis)) return {true, 30};
  }
  std::lock_guard lock(table_mutex_);
  const auto it = table_.find(std::string(key));
  if (it != table_.end() && it->second.locked_until > now_ms)
    return {true, std::max<int64_t>(1, (it->second.locked_until - now_ms) / 1000)};
  return {};
}

void SignInLimiter::record_failure(std::string_view key, int64_t now_ms) {
  std::lock_guard lock(table_mutex_);
  Entry& entry = table_[std::string(key)];
  if (entry.failures < std::numeric_limits<uint32_t>::max()) ++entry.failures;
  entry.locked_until = now_ms + sign_in_lock_millis(entry.failures);
  if (table_.size() > kSignInTablePruneAbove)
    std::erase_if(table_, [&](const auto& e) { return e.second.locked_until <= now_ms; });
}

void SignInLimiter::clear_failures(std::string_view key) {
  std::lock_guard lock(table_mutex_);
  table_.erase(std::string(key));
}

uint32_t SignInLimiter::failures(std::string_view key) const {
  std::lock_guard lock(table_mutex_);
  const auto it = table_.find(std::string(key));
  return it == table_.end() ? 0 : it->second.failures;
}

}  // namespace sivo::server::auth
