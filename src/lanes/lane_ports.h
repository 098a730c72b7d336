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

inline constexpr uint16_t kDefaultDecisionLanePort = 18082;
inline constexpr uint16_t kDefaultTaggerPort = 18103;

struct LanePorts {
  uint16_t main = kDefaultMainLanePort;
  uint16_t operator_lane = kDefaultMainLanePort;
  uint16_t decision = kDefaultDecisionLanePort;  // the decision lane we may start
  uint16_t tagger = kDefaultTaggerPort;          // an outside classifier we only ever ask
};

// Reads SIVO_LLAMA_PORT, then SIVO_OPERATOR_LLAMA_PORT (whose default is the main port as read),
// SIVO_DECISION_LANE_PORT and SIVO_TAGGER_PORT.
LanePorts init_lane_ports(const Env& env);

}  // namespace sivo::lanes
