// The semantic decision read: one short question whose answer is a JSON object, put to the small
// local lanes in a fixed order (a llama-server lane, small Ollama models, the chat lane) inside a
// time budget. It never fails: every lane that could not answer adds a failure text, and a read no
// lane answered reports them all so each caller takes its own "unknown" branch.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "chat/decide/decision_call.h"
#include "core/result.h"

namespace sivo::chat {

struct SemanticReadRequest {
  nlohmann::json messages = nlohmann::json::array();
  std::optional<nlohmann::json> schema;
  uint32_t max_tokens = 0;
  uint16_t chat_port = 0;
};

struct SemanticReadOutcome {
  bool answered = false;
  std::string text;  // the trimmed reply, or why nothing answered
};

// The llama-server body of a read: temperature 0, no thinking, prompt cache on, the decision slot
// when there is one, and the schema as a compiled grammar, else as a strict response format named
// "turn_read" (no constraint without a schema).
nlohmann::json semantic_lane_body(const nlohmann::json& messages, const std::optional<nlohmann::json>& schema,
                                  uint32_t max_tokens, int32_t decision_slot);

// One read on one llama-server lane within `limit`: the trimmed reply text (and its timing line
// logged), or the failure detail. A refused connection holds the port.
struct LaneReadReply {
  std::string text;
  nlohmann::json reply;
};
boost::asio::awaitable<Result<LaneReadReply>> post_semantic_lane_read(const DecisionLanes& lanes, uint16_t port,
                                                                      const nlohmann::json& body,
                                                                      std::chrono::milliseconds limit);

// What a read consults beyond the decision lanes: device settings, the chat lane's slot count and
// launch, the loopback health probe, the optional chat-lane background call and the once-flag of
// the "no lane" line.
struct SemanticReadServices {
  DecisionLanes lanes;
  std::function<std::optional<std::string>(std::string_view key)> read_setting;
  std::function<uint32_t()> chat_slot_count;
  bool chat_lane_kv_unified = false;
  std::function<bool(uint16_t port)> lane_healthy;
  // SIVO_SEMANTIC_ALLOW_MAIN_LANE's background call on the chat lane (280 ms); none: not offered.
  std::function<boost::asio::awaitable<std::optional<std::string>>(nlohmann::json messages)> background_call;
  std::atomic<bool>* no_lane_logged = nullptr;
};

// The Ollama ports in the order they are tried: 11435, the configured port, 11436, 11434, 11437,
// without repeats.
std::vector<uint16_t> semantic_ollama_ports(const std::optional<std::string>& configured);

boost::asio::awaitable<SemanticReadOutcome> run_semantic_decision_read(const SemanticReadServices& services,
                                                                       SemanticReadRequest request);

}  // namespace sivo::chat
