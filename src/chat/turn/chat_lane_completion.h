// Non-streamed calls on the chat lane: one completion with the sampling given, and the writer of
// replies from facts built on it (a short reply the lane words from the facts alone).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "chat/reply/quality_repair.h"
#include "chat/tools/facts_reply.h"
#include "chat/turn/local_lane_services.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::chat {

// One non-streamed completion of `messages` with at most `max_tokens`; none when it failed or gave
// no text. Reasoning blocks are stripped.
using LaneCall = RewriteCall;

// The call on the lane's main port (temperature, time limit, and the prompt cache when asked);
// empty when the lane has no HTTP client.
LaneCall lane_completion_call(const LocalLaneServices& lane, const std::string& model, double temperature,
                              std::chrono::seconds limit, bool cache_prompt);

// A reply worded on the chat lane from facts alone (120 tokens, temperature 0.3, 20 s), asked
// with the model `active_model` names; `fallback` is the sentence the model may fall back on.
SayFromFacts chat_lane_fact_writer(LocalLaneServices lane,
                                   std::function<boost::asio::awaitable<std::string>()> active_model,
                                   std::string fallback = {});

// The same on the running node's chat lane with its active model.
SayFromFacts node_fact_writer(server::AppState& state);

}  // namespace sivo::chat
