// Waiting for an interrupted local llama-server lane to come back: the lane is asked which model
// it serves once a second until it serves the wanted one again or the wait runs out; a recovered
// lane's remembered context window is dropped so that the next call measures it again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/http_client.h"
#include "core/time.h"
#include "lanes/lane_api_keys.h"
#include "lanes/lane_window_cache.h"

namespace sivo::operator_ {

// SIVO_OPERATOR_LANE_RECOVERY_WAIT_SECS: trimmed whole seconds clamped to 5..600; 180 otherwise.
std::chrono::seconds operator_lane_recovery_wait(const Env& env);

// What the wait runs with. `clock` must be the one `http` runs on; a recovered lane's port is
// dropped from `lane_windows` (none: no cache to keep).
struct LaneRecoveryServices {
  HttpClient& http;
  Clock& clock;
  const Env& env;
  lanes::LaneWindowCache* lane_windows = nullptr;
  // The base URL of a lane port (loopback on the port unless a test says otherwise).
  std::function<std::string(uint16_t port)> base_url;
  const lanes::LaneApiKeys* api_keys = nullptr;  // the node's lane keys; none: no key is sent
};

// Nothing once the lane on `port` serves `model` again; else, at the deadline, the failure text
// that names the caller's error and the wait.
std::optional<std::string> wait_for_operator_lane_recovery(LaneRecoveryServices& services,
                                                           std::string_view model, std::string_view reason,
                                                           std::string_view error, uint16_t port);

}  // namespace sivo::operator_
