// LaneRuntimeState: what one node knows about its local model lanes while it runs (each lane
// port's readiness record, engine gate, API key and the context window each lane reported). The
// application state owns one and shares it with the lane supervisor that writes it, so two nodes
// in one process keep their lanes apart.
#pragma once

#include "lanes/engine_turn_gate.h"
#include "lanes/lane_api_keys.h"
#include "lanes/lane_readiness.h"
#include "lanes/lane_window_cache.h"

namespace sivo::lanes {

struct LaneRuntimeState {
  LaneReadinessMap readiness;
  EngineTurnGates turn_gates;
  LaneApiKeys api_keys;
  LaneWindowCache lane_windows;
};

}  // namespace sivo::lanes
