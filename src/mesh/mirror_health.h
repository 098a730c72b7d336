// How the conversation mirror treats a peer that stops taking its frames: after the third failure
// in a row the peer's frames pause, for 30 s, then 60 s, 300 s and 600 s for every later pause,
// until a frame gets through again. Warning lines about one peer are written at most once a minute.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace sivo::mesh {

class MirrorPeerHealth {
 public:
  using Clock = std::chrono::steady_clock;

  // True while the peer's frames are paused.
  bool paused(const std::string& device_id, Clock::time_point now) const;

  // A frame got through: the back-off starts afresh. True when the peer had been paused (its
  // frames resume, which is worth a line).
  bool note_success(const std::string& device_id);

  struct Failure {
    bool paused_now = false;  // this failure began a pause
    bool announce = false;    // the first pause since the last success: worth a line
    std::chrono::seconds pause{0};
  };
  Failure note_failure(const std::string& device_id, Clock::time_point now);

  // True (and the time kept) when no warning about the peer was written in the last 60 s.
  bool log_allowed(const std::string& device_id, Clock::time_point now);

 private:
  struct Entry {
    std::optional<Clock::time_point> paused_until;
    uint32_t consecutive_failures = 0;
    uint64_t pauses = 0;
    bool pause_announced = false;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::map<std::string, Clock::time_point> last_warning_;
};

}  // namespace sivo::mesh
