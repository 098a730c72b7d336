// SseTurnRequest: what the chat stream route hands to one chat turn answered over server-sent
// events, and the client channel the turn writes its events into.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/state/turn_arrival_line.h"
#include "core/request_context.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::chat {

// The end marker of a turn's events: a stage sends it when the model's text ends, and the
// transport holds it back and sends it after the turn's last event (run_sse_chat_turn).
inline constexpr std::string_view kSseDoneEvent = "[DONE]";

// Sends one event's data (a compact JSON object or the end marker "[DONE]"); waits while the
// channel is full and resumes false once the client has gone. Dropping the last copy ends the
// stream after the queued events.
using SseEventSender = std::function<boost::asio::awaitable<bool>(std::string data)>;

// The abilities and devices the client window declared, as it sent them; rendered into a
// sentence by the device-ability helpers when they are present.
struct SseDeviceAbilities {
  nlohmann::json abilities;  // null when the body had none
  nlohmann::json devices;    // null when the body had none
};

struct SseTurnRequest {
  std::string user_text;
  bool user_message_stored = false;     // the user message is already a row of `messages`
  int64_t user_message_id = 0;          // that row, 0 when not stored
  int64_t conversation_id = 0;          // below 1: nothing is saved and no KV slot is used
  std::vector<nlohmann::json> history;  // role/content messages ending with the user message
  std::string model_spec;               // "provider/model" or a bare local model name
  SseDeviceAbilities device_abilities;
  SseEventSender events;
  uint64_t arrived_at_ms = 0;  // Unix milliseconds when the request arrived
  // The place in the chat lane's line that the route took when the request arrived, before its
  // own preparations (the stored message, the conversation's KV slot) that may wait for the
  // engine; none: the turn joins the line when it starts.
  TurnArrivalLine::Place line_place;
  // The place in its conversation's line taken on arrival, held until the turn has stored its
  // answer; `behind_earlier_turn`: a turn of the conversation that came before was still running
  // then, and this one waits for its answer and reads its history again before it is prepared.
  TurnArrivalLine::Place conversation_place;
  bool behind_earlier_turn = false;
  // The turn's registration as one a person waits on, taken by the route on arrival so that
  // background work stands aside through the route's own preparations too; none: the turn
  // registers when it starts.
  std::shared_ptr<void> inflight;
  // The request's own limit on the answer's tokens (its "max_tokens", else
  // "max_completion_tokens"); the reply allowance never goes above it. None: the allowance alone.
  std::optional<uint32_t> answer_limit;
  uint16_t lane_port = 0;               // the chat lane (llama-server)
  RequestContext context;               // the account the turn runs for, held for its whole life
  std::optional<int64_t> operator_job;  // the job the turn handed its work to, once it did
  bool media_handed_on = false;         // an image job went to the operator on the tagger's word
  server::AppState* app = nullptr;      // the process's state; it outlives every turn
};

}  // namespace sivo::chat
