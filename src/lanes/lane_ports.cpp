#include "lanes/lane_ports.h"

#include <charconv>
#include <string>

namespace sivo::lanes {

uint16_t read_port_env(const Env& env, std::string_view name, uint16_t fallback) {
  auto value = env::trimmed(env, name);
  if (!value || value->empty()) return fallback;
  std::string_view digits = *value;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return fallback;
  uint32_t port = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return fallback;
  if (port == 0 || port > 65535) return fallback;
  return static_cast<uint16_t>(port);
}

LanePorts init_lane_ports(const Env& env) {
  LanePorts ports;
  ports.main = read_port_env(env, "SIVO_LLAMA_PORT", kDefaultMainLanePort);
  ports.operator_lane = read_port_env(env, "SIVO_OPERATOR_LLAMA_PORT", ports.main);
  ports.decision = read_port_env(env, "SIVO_DECISION_LANE_PORT", kDefaultDecisionLanePort);
  ports.tagger = read_port_env(env, "SIVO_TAGGER_PORT", kDefaultTaggerPort);
  return ports;
}

}  // namespace sivo::lanes
