// LaneRuntimeState: what one node knows about its local model lanes while it runs (each lane
// port's readiness record). The application state owns one and shares it with the lane
// supervisor that writes it, so two nodes in one process keep their lanes apart.
#pragma once

#include "lanes/lane_readiness.h"

namespace sivo::lanes {

struct LaneRuntimeState {
  LaneReadinessMap readiness;
};

}  // namespace sivo::lanes
