// What the lane watchdogs and the VRAM idle pass read of the rest of the node: local generations
// streaming now, whether someone is using (or just used) the local models, live media renders, and
// whether a lane's slot is busy. The node fills them from its chat and operator state; a default
// reading is quiet (nothing in flight, no demand, no render) and asks the lane's own /slots.
#pragma once

#include <cstdint>
#include <functional>

namespace sivo::lanes {

struct WatchdogReadings {
  std::function<uint64_t()> local_generations_in_flight = [] { return uint64_t{0}; };
  std::function<bool()> chat_demand_recent = [] { return false; };
  std::function<uint64_t()> media_renders_in_progress = [] { return uint64_t{0}; };
  // Empty: the raw GET /slots of the lane with our key.
  std::function<bool(uint16_t)> lane_is_processing;
  // Told the wall-clock time (Unix ms) of every main lane watchdog tick, and of every moment a lane
  // launch waits for its engine to load: a request that waited through either did not wait because
  // the machine slept. Empty: nobody is told.
  std::function<void(uint64_t unix_ms)> note_watchdog_tick;
  std::function<void(uint64_t unix_ms)> note_lane_loading;
};

// Someone uses the local models: an operator call runs, a chat turn is in flight, or the last model
// request began under `window_ms` ago (60 s by default; a clock that went back counts as 0 ms ago).
bool demand_recent(uint64_t operator_calls_in_progress, bool chat_turns_in_flight,
                   uint64_t last_model_request_ms, uint64_t now_ms, uint64_t window_ms = 60000);

}  // namespace sivo::lanes
