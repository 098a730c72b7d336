// The operator lane's restart after the operator agent's model changed: the lane on the operator
// port is stopped, its port waited quiet and cleared, and the lane started again with the new
// model. It reaches the lanes through the node's application state, so a headless node reloads
// the same way a desktop one does.
#pragma once

#include <chrono>
#include <string>

#include "core/env.h"

namespace sivo::lanes {
struct LaneRuntimeState;
}

namespace sivo::operator_ {

struct LaneReloadWaits {
  std::chrono::seconds stopped{30};  // for the stopped lane's port to go quiet
  std::chrono::seconds cleared{10};  // for the cleared port to go quiet
};

// The outcome, also logged: "operator lane reload triggered on port <port>", or why it did not
// happen (an externally managed lane, no lanes on this node, the start's error).
std::string reload_operator_lane_after_model_change(lanes::LaneRuntimeState* lanes, const Env& env,
                                                    LaneReloadWaits waits = {});

}  // namespace sivo::operator_
