// Loopback ports of the local model lanes and the one rule for reading a port from the
// environment. The lane port table is process-wide, built on first use and fixed afterwards.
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

enum class LaneRole : int { main = 0, operator_lane = 1 };

// The port of a lane role from the process-wide table, which is filled from `env` on the first
// call only; later changes of the environment have no effect until the process restarts.
uint16_t lane_port(LaneRole role, const Env& env = ProcessEnv::instance());

}  // namespace sivo::lanes
