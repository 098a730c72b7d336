// Loopback ports of the local model lanes and the one rule for reading a port from the
// environment. Each node reads its lane ports once, when its lane state is built, and keeps them
// there (lanes::LaneRuntimeState::ports).
#pragma once

#include <cstdint>
#include <string_view>

#include "core/env.h"

namespace sivo::lanes {

inline constexpr uint16_t kDefaultMainLanePort = 18080;
inline constexpr uint16_t kDefaultServerPort = 18000;

// Trimmed decimal unsigned 16-bit number (optional leading '+'); missing, not a number,
// out of range or 0 gives `fallback`.
uint16_t read_port_env(const Env& env, std::string_view name, uint16_t fallback);

// The start-up reads the server's preferred port with the same rule.
inline uint16_t read_server_port(const Env& env, std::string_view name, uint16_t fallback) {
  return read_port_env(env, name, fallback);
}

struct LanePorts {
  uint16_t main = kDefaultMainLanePort;
  uint16_t operator_lane = kDefaultMainLanePort;
};

// Reads SIVO_LLAMA_PORT, then SIVO_OPERATOR_LLAMA_PORT (whose default is the main port as read).
LanePorts init_lane_ports(const Env& env);

}  // namespace sivo::lanes
