// Decisions put to the local llama-server lanes: one short request whose answer must be a JSON
// object of a given schema, written without thinking at temperature 0. The main chat lane is asked
// first (in its decision slot when the slot plan keeps one), a sibling lane second; a refused lane
// is held so the next decision skips it without a connection attempt.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "chat/local/local_fetch.h"
#include "core/env.h"
#include "core/result.h"
#include "core/time.h"
#include "lanes/chat_slot_plan.h"
#include "lanes/engine_turn_gate.h"
#include "lanes/lane_ports.h"
#include "lanes/port_holds.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::chat {

inline constexpr uint16_t kDecisionLanePort = lanes::kDefaultDecisionLanePort;

struct DecisionRequest {
  std::optional<uint64_t> time_limit_secs;
  nlohmann::json messages = nlohmann::json::array();
  nlohmann::json schema;
  uint32_t max_tokens = 0;
  uint16_t port = 0;  // the lane asked first
};

struct SiblingLane {
  bool usable = false;
  uint16_t port = 0;
};

// How the decision calls reach the lanes and what they read of the slot plan.
struct DecisionLanes {
  // The lanes of the application state: its HTTP client, lane ports and the slot plan's values
  // (none: decisions do not share the chat lane).
  static DecisionLanes for_state(server::AppState& state, const lanes::ChatSlotPlan* plan);

  LocalReach reach;
  const Env* env = &ProcessEnv::instance();
  lanes::PortHolds* holds = nullptr;  // the node's port holds (none: no port is held or checked)
  // The node's engine gates: a decision on the main lane takes its slot's turn there (none: no gate).
  lanes::EngineTurnGates* gates = nullptr;
  // Published by the chat slot plan: whether decisions may use the chat lane, and in which slot
  // (-1: none).
  bool decisions_share_chat_lane = false;
  int32_t decision_slot = -1;
  uint16_t main_lane_port = 0;                      // a refused main lane is held 5 s, any other port 600 s
  uint16_t operator_lane_port = 0;                  // the fall-back sibling
  uint16_t decision_lane_port = kDecisionLanePort;  // the node's decision lane (the lane port table)
  // Whether the sibling decision lane (port 18082) has started and answers: the node's flag
  // (ChatState::decision_lane_up), cleared here when it stops answering; none: it is not up.
  std::atomic<bool>* lane_up = nullptr;
  // Set with the up flag's clearing (ChatState::decision_lane_lost), so the lane is asked again
  // later; none: nothing is noted.
  std::atomic<bool>* lane_lost = nullptr;
  // The sibling of a port; select_decision_lane_port over the fields above when empty.
  std::function<SiblingLane(uint16_t port)> select_sibling;
};

// SIVO_DECISION_TIMEOUT_SECS trimmed as an unsigned number; unset, unparsable or 0 gives 6.
uint64_t decision_timeout_secs(const Env& env);
// The time limit of one request: the larger of the caller's limit and the default, else the default.
uint64_t decision_request_limit_secs(std::optional<uint64_t> caller_limit, const Env& env);

// The limit a decision call gives a request of `max_tokens`: min(ceil(max_tokens / 12), 26) + 4
// seconds, so the larger of it and the default applies.
uint64_t decision_call_limit_secs(uint32_t max_tokens);

// The decision lane (18082) when SIVO_DECISION_LANE is on, the lane is up, the port is another and
// 18082 is not held (a held 18082 clears the up flag); else the operator lane when it differs.
SiblingLane select_decision_lane_port(const DecisionLanes& lanes, uint16_t port);

// One request to one lane: the trimmed, non-empty answer text or the failure sentence.
// The engine turn of a read about to be sent to `port`: on the main lane it waits for the slot
// the body pins (the whole port when it pins none) up to `limit`, and fails when the slot stays
// busy that long; any other port, or lanes without gates, need no turn (an empty one). The body
// is taken by value: the coroutine runs only when awaited, after a caller's temporary is gone.
boost::asio::awaitable<Result<std::optional<lanes::EngineTurn>>> decision_engine_turn(
    const DecisionLanes& lanes, uint16_t port, std::string body, Clock::Duration limit);

// A read's request sent to `port` within its engine turn (decision_engine_turn), which is held
// until the answer is in; a refused connection puts the lane on hold. The turn's failure, else
// the fetch's answer or error.
boost::asio::awaitable<Result<std::expected<HttpResponse, HttpError>>> post_within_engine_turn(
    const DecisionLanes& lanes, uint16_t port, HttpRequest post, Clock::Duration limit);

boost::asio::awaitable<Result<std::string>> post_decision_request(const DecisionLanes& lanes,
                                                                  DecisionRequest request,
                                                                  std::optional<int32_t> slot);

// The lane choice: the given lane (when decisions may share it), then one sibling.
boost::asio::awaitable<Result<std::string>> ask_decision_lanes(const DecisionLanes& lanes,
                                                               DecisionRequest request);

// ask_decision_lanes with the time limit its output budget earns (decision_call_limit_secs).
boost::asio::awaitable<Result<std::string>> call_decision_lane(const DecisionLanes& lanes, DecisionRequest request);

// ask_decision_lanes without a time limit of its own.
boost::asio::awaitable<Result<std::string>> ask_lane_for_decision(const DecisionLanes& lanes,
                                                                  nlohmann::json schema,
                                                                  nlohmann::json messages,
                                                                  uint32_t max_tokens, uint16_t port);

}  // namespace sivo::chat
