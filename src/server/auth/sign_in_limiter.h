// The sign-in limiter: locks a client key out after repeated failed sign-ins (5 failures: 15 s,
// 6: 60 s, 7: 300 s, 8: 1,800 s, 9 and more: 7,200 s) and admits at most 30 checks per 60 seconds
// from all clients together. Process memory only. The two parts have their own mutexes, never held
// together.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/auth/sliding_window.h"

namespace sivo::server::auth {

inline constexpr size_t kSignInChecksPerWindow = 30;
inline constexpr int64_t kSignInWindowMillis = 60'000;
inline constexpr size_t kSignInTablePruneAbove = 4'096;

struct SignInLimit {
  bool locked = false;
  int64_t retry_after_seconds = 0;  // at least 1 when locked
};

// The lock, in milliseconds, after the failure count reached `failures`.
int64_t sign_in_lock_millis(uint32_t failures);

class SignInLimiter {
 public:
  // Counts the check in the attempt window (unless the window is full: then locked for 30 s),
  // then reports the key's own lock. Times are wall-clock Unix milliseconds.
  SignInLimit check(std::string_view key, int64_t now_ms);
  void record_failure(std::string_view key, int64_t now_ms);
  void clear_failures(std::string_view key);
  uint32_t failures(std::string_view key) const;

 private:
  struct Entry {
    uint32_t failures = 0;
    int64_t locked_until = 0;
  };
  std::mutex window_mutex_;
  SlidingWindow attempts_;
  mutable std::mutex table_mutex_;
  std::unordered_map<std::string, Entry> table_;
};

}  // namespace sivo::server::auth
