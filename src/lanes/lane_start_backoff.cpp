#include "lanes/lane_start_backoff.h"

#include <algorithm>

namespace sivo::lanes {

bool LaneStartBackoff::may_start(std::chrono::steady_clock::time_point now) const {
  return !next_attempt_ || now >= *next_attempt_;
}

void LaneStartBackoff::failed(std::chrono::steady_clock::time_point now) {
  ++failures_;
  // 60 s, 120 s, 240 s ... capped: the shift stays small so it cannot overflow.
  const uint32_t doublings = std::min<uint32_t>(failures_ - 1, 6);
  const auto wait = std::min<std::chrono::seconds>(kFirstWait * (1 << doublings), kLongestWait);
  next_attempt_ = now + wait;
}

void LaneStartBackoff::succeeded() {
  failures_ = 0;
  next_attempt_.reset();
}

}  // namespace sivo::lanes
