// The lane ports the VRAM idle unload has parked: stopped to free GPU memory and not yet back. The
// health paths of both watchdogs read it so that they never restart a parked lane; a demand wake,
// the operator autostart or a lane seen serving again takes a port out.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>

namespace sivo::lanes {

class ParkedLanes {
 public:
  bool port_is_parked(uint16_t port) const {
    std::lock_guard lock(mutex_);
    return ports_.contains(port);
  }
  // True when the port was parked.
  bool unpark_lane_port(uint16_t port) {
    std::lock_guard lock(mutex_);
    return ports_.erase(port) > 0;
  }
  void park(uint16_t port) {
    std::lock_guard lock(mutex_);
    ports_.insert(port);
  }

 private:
  mutable std::mutex mutex_;
  std::set<uint16_t> ports_;
};

}  // namespace sivo::lanes
