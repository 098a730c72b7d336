// Whether the node's main local model lane has a slot free for background work of its own: the
// operator's model calls in flight (counted by the operator model call for its whole length) below
// the device-wide `chat_slots_effective`. The answer can be stale by the time the caller acts.
#pragma once

#include "server/app_state.h"

namespace sivo::background {

bool node_main_lane_slot_free(server::AppState& state);

}  // namespace sivo::background
