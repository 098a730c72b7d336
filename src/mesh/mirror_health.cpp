#include "mesh/mirror_health.h"

namespace sivo::mesh {

bool MirrorPeerHealth::paused(const std::string& device_id, Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(device_id);
  return it != entries_.end() && it->second.paused_until && *it->second.paused_until > now;
}

bool MirrorPeerHealth::note_success(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(device_id);
  if (it == entries_.end()) return false;
  const bool was_announced = it->second.pause_announced;
  it->second = Entry{};
  return was_announced;
}

MirrorPeerHealth::Failure MirrorPeerHealth::note_failure(const std::string& device_id,
                                                         Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Entry& entry = entries_[device_id];
  entry.consecutive_failures += 1;
  Failure failure;
  if (entry.consecutive_failures <= 2) return failure;
  static constexpr int kPauses[] = {30, 60, 300};
  failure.pause = std::chrono::seconds(entry.pauses < 3 ? kPauses[entry.pauses] : 600);
  entry.pauses += 1;
  entry.paused_until = now + failure.pause;
  failure.paused_now = true;
  failure.announce = !entry.pause_announced;
  entry.pause_announced = true;
  return failure;
}

bool MirrorPeerHealth::log_allowed(const std::string& device_id, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = last_warning_.find(device_id);
  if (it != last_warning_.end() && now - it->second < std::chrono::seconds(60)) return false;
  last_warning_[device_id] = now;
  return true;
}

}  // namespace sivo::mesh
