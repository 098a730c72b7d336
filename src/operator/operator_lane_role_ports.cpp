#include "operator/operator_lane_role_ports.h"

#include "lanes/lane_ports.h"

namespace sivo::operator_ {

namespace {
constexpr uint16_t kDefaultVisionLanePort = 18099;
}

uint16_t lane_port_for_role(LaneRolePort role, const Env& env) {
  switch (role) {
    case LaneRolePort::main:
      return lanes::lane_port(lanes::LaneRole::main, env);
    case LaneRolePort::operator_lane:
      return lanes::lane_port(lanes::LaneRole::operator_lane, env);
    case LaneRolePort::vision:
      return lanes::read_port_env(env, "SIVO_VISION_LLAMA_PORT", kDefaultVisionLanePort);
  }
  return lanes::lane_port(lanes::LaneRole::main, env);
}

}  // namespace sivo::operator_
