#include "background/main_lane_slot.h"

#include "operator/door/run.h"
#include "server/startup_utils.h"

namespace sivo::background {

bool node_main_lane_slot_free(server::AppState& state) {
  if (!state.database) return false;
  const uint64_t in_flight = operator_::operator_state(state).activity.calls_in_flight.load();
  return server::main_lane_slot_free(*state.database, in_flight);
}

}  // namespace sivo::background
