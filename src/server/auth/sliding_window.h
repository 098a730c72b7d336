// A count of events over the last stretch of time: the time stamps of the events it admitted, of
// which at most `limit` stand in any window. A time stamp ahead of `now_ms` counts as just now.
// Not locked: each limiter guards its windows with its own mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace sivo::server::auth {

class SlidingWindow {
 public:
  // Drops the stamps that are `window_ms` old or older, then records `now_ms` and returns true when
  // fewer than `limit` remain; false, recording nothing, when the window is full.
  bool admit(int64_t now_ms, size_t limit, int64_t window_ms);
  // No stamp younger than `window_ms`: nothing would be lost by forgetting this window.
  bool idle(int64_t now_ms, int64_t window_ms) const;

 private:
  std::deque<int64_t> stamps_;
};

}  // namespace sivo::server::auth
