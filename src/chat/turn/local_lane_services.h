// The outside services the local lane call of a session chat turn uses: the HTTP client and the
// loopback addresses, the lane health probe and the wait for a lane that reloads, the liveness probe
// of a candidate port, the Ollama server that has a model loaded, the stale-request test and the
// activity stamps. `default_local_lane_services` wires the running server's; tests put their own in.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "chat/state/prompt_prefix_monitor.h"
#include "core/env.h"
#include "core/http_client.h"
#include "core/request_context.h"
#include "core/time.h"
#include "lanes/engine_turn_gate.h"
#include "lanes/lane_readiness.h"
#include "lanes/lane_api_keys.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::chat {

// What the pre-read of a long prompt is asked with.
struct PreReadRequest {
  uint16_t port = 0;
  nlohmann::json messages;
  std::string model;
  int64_t conversation_id = 0;
  uint32_t slot_count = 1;
};

struct LocalLaneServices {
  HttpClient* http = nullptr;
  const Clock* clock = &SystemClock::instance();
  const Env* env = &ProcessEnv::instance();
  uint16_t main_lane_port = 18080;
  // The node's engine gates, taken by a turn on the main lane; the default: gates of its own.
  std::shared_ptr<lanes::EngineTurnGates> turn_gates = std::make_shared<lanes::EngineTurnGates>();
  // Set when the node is stopping: a turn waiting for its turn on the engine stops waiting.
  std::shared_ptr<const CancelToken> node_stopping = std::make_shared<CancelToken>();
  // The node's lane keys, sent to the main lane; none: no key is sent.
  std::shared_ptr<const lanes::LaneApiKeys> api_keys;
  // The node's lanes' readiness, which an answered turn proves its lane in; none: nothing is kept.
  std::shared_ptr<lanes::LaneReadinessMap> readiness;
  // "http://127.0.0.1:<port>"; tests map fixed ports onto stand-ins.
  std::function<std::string(uint16_t port)> base_url;
  // GET /health within 500 ms answered 2xx.
  std::function<boost::asio::awaitable<bool>(uint16_t port)> probe_health;
  // Polls the health probe until it answers or `limit` passes.
  std::function<boost::asio::awaitable<bool>(uint16_t port, std::chrono::seconds limit)> wait_for_lane;
  // GET / within 500 ms answered at all.
  std::function<boost::asio::awaitable<bool>(uint16_t port)> probe_alive;
  // The Ollama port that has the model loaded now; absent: none is looked up.
  std::function<boost::asio::awaitable<std::optional<uint16_t>>(std::string model)> loaded_ollama_port;
  // The refusal text for a request that went stale while the app slept; absent: never stale.
  std::function<std::optional<std::string>()> check_stale;
  // The chat lane's measured prompt speed (tokens per second); absent: no pre-read is made.
  std::function<uint32_t()> prompt_speed;
  // The one-sentence pre-read of a long prompt on the chat lane; its sentence, when usable, and
  // keeps the speed it measured.
  std::function<boost::asio::awaitable<std::optional<std::string>>(PreReadRequest request)> pre_read;
  // Told at each visible piece (the chat activity time) and once at the first.
  std::function<void()> touch_activity;
  std::function<void()> first_visible_text;
  // The node's prompt-prefix table, told the message list before each request with the
  // conversation's key (the conversation id, "local" without one): the node logs where the
  // engine's cached prompt prefix breaks. None: nothing is checked.
  PromptPrefixTable* prompt_prefixes = nullptr;
};

// The running server's services over `state`; the main lane port is the state's.
LocalLaneServices default_local_lane_services(server::AppState& state);

}  // namespace sivo::chat
