// The companion record's badges: twelve conditions on its counters and the time of day, each
// badge appended once, in table order, never removed. "Night Owl" reads the device's local clock,
// so a night is the person's night wherever the device is.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "server/companion_state.h"

namespace sivo::chat {

struct AchievementBadge {
  std::string_view name;
  std::string_view description;
};

// The twelve badges in their order.
const AchievementBadge (&achievement_badges())[12];

// Appends every badge the counters (and `local_seconds_of_day`, 0 to 86399) now earn.
void award_achievements(server::CompanionState& record, uint32_t local_seconds_of_day);
// The same at `now` on the device's local clock.
void award_achievements(server::CompanionState& record, std::chrono::system_clock::time_point now);

}  // namespace sivo::chat
