// The back-off of a lane started on demand: after a start that never became healthy, further
// starts wait (one minute, doubling with each failure in a row, at most an hour), so callers that
// ask once per item do not start a failing engine over and over. A healthy start clears it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace sivo::lanes {

class LaneStartBackoff {
 public:
  static constexpr std::chrono::seconds kFirstWait{60};
  static constexpr std::chrono::seconds kLongestWait{3600};

  // False while the wait after the last failure runs.
  bool may_start(std::chrono::steady_clock::time_point now) const;
  void failed(std::chrono::steady_clock::time_point now);
  void succeeded();
  uint32_t failures() const { return failures_; }
  // When the next start may be tried; none after a success.
  std::optional<std::chrono::steady_clock::time_point> next_attempt() const { return next_attempt_; }

 private:
  uint32_t failures_ = 0;
  std::optional<std::chrono::steady_clock::time_point> next_attempt_;
};

}  // namespace sivo::lanes
