// The three lists of (port, instant) that keep lanes from being used or probed at a
// bad moment: port holds ("do not use until"), recent launches ("launched at") and refused-port
// cooldowns ("do not probe until"). Each list has its own mutex, held only for one scan or update.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace sivo::lanes {

class PortHolds {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds kRecentLaunchWindow{15};
  static constexpr std::chrono::seconds kRefusedCooldown{30};

  // Replaces the port's holds by (port, now + seconds) unless the port was launched recently;
  // returns whether it was (and so nothing was written).
  bool hold_lane_port(uint16_t port, std::chrono::seconds secs, Instant now);
  bool lane_port_on_hold(uint16_t port, Instant now) const;
  // An entry for the port less than 15 s old.
  bool lane_port_recently_launched(uint16_t port, Instant now) const;
  bool probe_refused_cooling(uint16_t port, Instant now) const;
  // After a refused connection: (port, now + 30 s) replaces the port's cooldowns unless the port
  // was launched recently.
  void note_refused(uint16_t port, Instant now);
  // A launch: drops the port's holds and cooldowns; drops the port's and every 15 s old launch
  // entry, then notes (port, now).
  void reset_lane_port_state(uint16_t port, Instant now);
  void clear();

 private:
  using List = std::vector<std::pair<uint16_t, Instant>>;
  mutable std::mutex holds_mutex_, launches_mutex_, refused_mutex_;
  List holds_, launches_, refused_;
};

}  // namespace sivo::lanes
