// The loopback port of each local lane role that operator calls address: the main chat lane, the
// operator lane and the vision lane.
#pragma once

#include <cstdint>

#include "core/env.h"
#include "lanes/lane_ports.h"

namespace sivo::operator_ {

enum class LaneRolePort : uint8_t { main = 0, operator_lane = 1, vision = 2 };

// The configured port of the role: the node's lane ports for main and operator; the vision lane
// from SIVO_VISION_LLAMA_PORT, 18099 unless it reads as a port.
uint16_t lane_port_for_role(LaneRolePort role, const lanes::LanePorts& ports, const Env& env);

}  // namespace sivo::operator_
