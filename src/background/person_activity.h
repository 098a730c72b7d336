// What the node knows of a person's activity, gathered from its clocks: the last request that
// counts as activity (operator work, workflows), the last chat activity (the chat's front-desk
// stamp, set by every chat turn), the page's latest report, and whether a person's chat turn is
// being answered right now. Idle-time decisions measure from the latest of the three times.
#pragma once

#include <cstdint>

#include "core/env.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::background {

struct PersonActivity {
  int64_t user_s = 0;  // Unix seconds; 0: none since the start
  int64_t chat_s = 0;
  int64_t ui_s = 0;
  bool chat_turn_in_flight = false;

  int64_t latest_s() const;
  // Seconds from the latest known time to `now_s` (never below 0); the largest value when no time
  // is known.
  uint64_t idle_seconds(int64_t now_s) const;
};

PersonActivity read_person_activity(server::AppState& state);

// Whether the person was active less than SIVO_BACKGROUND_GRACE_SECS (300, 10..3600) before
// `now_s`; false when no activity was ever seen.
bool within_background_grace(const PersonActivity& activity, const Env& env, int64_t now_s);

}  // namespace sivo::background
