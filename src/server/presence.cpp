#include "server/presence.h"

namespace sivo::server {

PhonePresenceState default_presence_record() {
  PhonePresenceState p;
  p.power_mode = "foreground_ready";
  p.background_poll_secs = 60;
  p.updated_at = 0;
  p.battery_pct = 100.0f;
  p.allow_talk_first = true;
  p.plugged = true;
  return p;
}

bool presence_is_busy(const PhonePresenceState& p) {
  return p.battery_saver || p.low_battery || p.hot || (p.backgrounded && !p.allow_background_talk_first);
}

bool presence_allows_background(const PhonePresenceState& p) {
  const bool constrained = p.battery_saver || p.backgrounded || p.low_battery || p.hot;
  return !constrained && (p.plugged || p.battery_pct >= 20.0f);
}

}  // namespace sivo::server
