// The environment of a node for the daemon's e2e tests: the operator's lane a test's stand-in, the
// decision and tagger lanes ports nothing serves, the person's folder beside the data folder, and
// the daemon's cycle short (300 ms, no jitter, no heartbeat stagger).
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "node_harness.h"

namespace sivo::e2e {

inline std::map<std::string, std::string> daemon_env(const std::filesystem::path& data, uint16_t port,
                                                     uint16_t operator_lane) {
  return headless_node_env(data, port, free_port(),
                           {{"SIVO_OPERATOR_LLAMA_PORT", std::to_string(operator_lane)},
                            {"SIVO_DECISION_LANE_PORT", std::to_string(free_port())},
                            {"SIVO_TAGGER_PORT", std::to_string(free_port())},
                            {"SIVO_PROFILE_DIR", (data.parent_path() / "home").string()},
                            {"SIVO_DAEMON_CYCLE_MS", "300"},
                            {"SIVO_DAEMON_JITTER_MS", "0"},
                            {"SIVO_HEARTBEAT_STAGGER_MS", "0"}});
}

}  // namespace sivo::e2e
