// Whole milliseconds between two readings of a steady clock, for timings and trace lines: none
// (0) when the second reading is not after the first.
#pragma once

#include <chrono>
#include <cstdint>

namespace sivo {

inline uint64_t ms_between(std::chrono::steady_clock::time_point from,
                           std::chrono::steady_clock::time_point to) {
  if (to <= from) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

}  // namespace sivo
