#include "operator/model/operator_lane_role_ports.h"

namespace sivo::operator_ {

namespace {
constexpr uint16_t kDefaultVisionLanePort = 18099;
}

uint16_t lane_port_for_role(LaneRolePort role, const lanes::LanePorts& ports, const Env& env) {
  switch (role) {
    case LaneRolePort::main:
      return ports.main;
    case LaneRolePort::operator_lane:
      return ports.operator_lane;
    case LaneRolePort::vision:
      return lanes::read_port_env(env, "SIVO_VISION_LLAMA_PORT", kDefaultVisionLanePort);
  }
  return ports.main;
}

}  // namespace sivo::operator_
