// The decision lane: an optional small llama-server child of its own (port 18082 by default) that
// serves decision reads so they do not evict the chat lane's prompt cache. It starts through the
// node's lane supervisor like every lane (loopback, per-launch key, reaped, stopped with the node),
// in the background, once per process and again after it stopped answering and its port's hold
// passed; until it answers, decisions use the chat lane.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "chat/local/local_fetch.h"
#include "core/env.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::chat {

// The engine arguments after the model, port and host.
std::vector<std::string> decision_lane_args();

// SIVO_DECISION_GGUF when it names an existing file, else the first existing of the two small
// models in the models folder.
std::optional<std::filesystem::path> find_decision_lane_model(const Env& env, const std::filesystem::path& models_dir);

// GET /health within 600 ms: any 2xx.
boost::asio::awaitable<bool> probe_decision_lane_health(const LocalReach& reach, uint16_t port);

// Adopts the lane when our own engine already answers on its port, else launches it and waits up
// to 30 s for its health; sets the node's decision_lane_up when it answers. A start `again` (of a
// lane that was lost) that does not bring the lane back marks it lost again and holds its port
// for 600 s, so the next try waits that long.
boost::asio::awaitable<void> start_decision_lane(server::AppState& state, bool again = false);

// True for one caller when the decision lane was lost (it stopped answering) and its port's hold
// has passed: that caller starts it again. False while it is up, never lost, or still held.
bool claim_lost_decision_lane(server::AppState& state);

}  // namespace sivo::chat
