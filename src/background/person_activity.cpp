#include "background/person_activity.h"

#include <algorithm>

#include "chat/state/chat_state.h"
#include "server/app_state.h"

namespace sivo::background {

int64_t PersonActivity::latest_s() const { return std::max({user_s, chat_s, ui_s}); }

uint64_t PersonActivity::idle_seconds(int64_t now_s) const {
  const int64_t latest = latest_s();
  if (latest <= 0) return UINT64_MAX;
  return now_s > latest ? static_cast<uint64_t>(now_s - latest) : 0;
}

PersonActivity read_person_activity(server::AppState& state) {
  PersonActivity a;
  a.user_s = state.activity.last_user_activity_s.load();
  a.ui_s = state.activity.ui_activity_s.load();
  const auto& turns = chat::chat_state(state).turns->inflight;
  a.chat_s = static_cast<int64_t>(turns.frontdesk_last_ms() / 1000);
  a.chat_turn_in_flight = turns.inflight_count() > 0;
  return a;
}

bool within_background_grace(const PersonActivity& activity, const Env& env, int64_t now_s) {
  const int64_t latest = activity.latest_s();
  if (latest <= 0) return false;
  const int64_t grace = env::clamped_int(env, "SIVO_BACKGROUND_GRACE_SECS", 300, 10, 3600);
  return std::max<int64_t>(now_s - latest, 0) < grace;
}

}  // namespace sivo::background
