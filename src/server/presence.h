// PhonePresenceState: the device's power and presence situation as the autonomy daemon sees it,
// its default, and the busy and background tests defined on it.
#pragma once

#include <cstdint>
#include <string>

namespace sivo::server {

struct PhonePresenceState {
  std::string power_mode;
  uint64_t background_poll_secs = 0;
  uint64_t updated_at = 0;  // Unix seconds
  float battery_pct = 0.0f;
  bool allow_talk_first = false;
  bool allow_background_talk_first = false;
  bool battery_saver = false;
  bool backgrounded = false;
  bool low_battery = false;
  bool hot = false;
  bool plugged = false;
};

// Used whenever no stored presence is available: in the foreground, plugged in, full battery.
PhonePresenceState default_presence_record();

// True when the device should not be disturbed by background work: battery saver, low battery or
// hot, or hidden while background talk-first is not allowed.
bool presence_is_busy(const PhonePresenceState& p);

// True when background work may run: none of battery saver, hidden, low battery or hot, and either
// plugged in or at 20 percent battery or more.
bool presence_allows_background(const PhonePresenceState& p);

}  // namespace sivo::server
