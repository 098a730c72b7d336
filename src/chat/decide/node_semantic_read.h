// The semantic read as the node runs it: its settings, the chat lane's slot plan, the lane ports,
// keys and holds of the application state.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "chat/decide/semantic_read.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::chat {

// Blocking (the slot plan): the node's decision lanes, sharing the chat lane as its slot plan says.
DecisionLanes node_decision_lanes(server::AppState& state);

// Blocking (settings, the slot plan, one loopback health probe): what one read of the node consults.
SemanticReadServices semantic_read_services(server::AppState& state);

// The read with the node's services, gathered off the io threads.
boost::asio::awaitable<SemanticReadOutcome> run_node_semantic_read(server::AppState& state,
                                                                   SemanticReadRequest request);

// A read without a schema (so without grammar or response format) on the lane `port`.
boost::asio::awaitable<SemanticReadOutcome> await_semantic_lane_read(server::AppState& state,
                                                                     nlohmann::json messages, uint32_t max_tokens,
                                                                     uint16_t port);

}  // namespace sivo::chat
