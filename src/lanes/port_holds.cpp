#include "lanes/port_holds.h"

#include <algorithm>

namespace sivo::lanes {
namespace {

void drop_port(std::vector<std::pair<uint16_t, PortHolds::Instant>>& list, uint16_t port) {
  std::erase_if(list, [&](const auto& e) { return e.first == port; });
}

bool any_later(const std::vector<std::pair<uint16_t, PortHolds::Instant>>& list, uint16_t port,
               PortHolds::Instant now) {
  return std::any_of(list.begin(), list.end(),
                     [&](const auto& e) { return e.first == port && e.second > now; });
}

}  // namespace

bool PortHolds::hold_lane_port(uint16_t port, std::chrono::seconds secs, Instant now) {
  if (lane_port_recently_launched(port, now)) return true;
  std::lock_guard lock(holds_mutex_);
  drop_port(holds_, port);
  holds_.emplace_back(port, now + secs);
  return false;
}

bool PortHolds::lane_port_on_hold(uint16_t port, Instant now) const {
  std::lock_guard lock(holds_mutex_);
  return any_later(holds_, port, now);
}

bool PortHolds::lane_port_recently_launched(uint16_t port, Instant now) const {
  std::lock_guard lock(launches_mutex_);
  return std::any_of(launches_.begin(), launches_.end(),
                     [&](const auto& e) { return e.first == port && now - e.second < kRecentLaunchWindow; });
}

bool PortHolds::probe_refused_cooling(uint16_t port, Instant now) const {
  std::lock_guard lock(refused_mutex_);
  return any_later(refused_, port, now);
}

void PortHolds::note_refused(uint16_t port, Instant now) {
  if (lane_port_recently_launched(port, now)) return;
  std::lock_guard lock(refused_mutex_);
  drop_port(refused_, port);
  refused_.emplace_back(port, now + kRefusedCooldown);
}

void PortHolds::reset_lane_port_state(uint16_t port, Instant now) {
  {
    std::lock_guard lock(holds_mutex_);
    drop_port(holds_, port);
  }
  {
    std::lock_guard lock(refused_mutex_);
    drop_port(refused_, port);
  }
  std::lock_guard lock(launches_mutex_);
  std::erase_if(launches_,
                [&](const auto& e) { return e.first == port || now - e.second >= kRecentLaunchWindow; });
  launches_.emplace_back(port, now);
}

void PortHolds::clear() {
  std::scoped_lock lock(holds_mutex_, launches_mutex_, refused_mutex_);
  holds_.clear();
  launches_.clear();
  refused_.clear();
}

}  // namespace sivo::lanes
