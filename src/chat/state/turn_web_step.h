// The web step of a socket chat turn, as the turn sees it: what it hands over (the message, the
// client's web switch, the pre-think signals, the conversation, the chat lane and the place the
// client gave) and what comes back (the notes for the prompt, the live context, the clock and
// weather cards, the pictures and source cards of a research run). The step itself belongs to the
// web subsystem and is installed at start-up; without it turns go on without web work.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "chat/state/message_signals.h"
#include "core/request_context.h"

namespace sivo::chat {

// Sends one event of the turn; false when the client is gone.
using TurnWebEventSend = std::function<boost::asio::awaitable<bool>(const nlohmann::ordered_json&)>;

struct TurnWebRequest {
  std::string message;
  bool web_switch = false;                     // the frame's web value, else the socket's
  std::optional<std::string> observed_action;  // the frame's observed app action, when it has one
  MessageSignals signals;
  std::optional<nlohmann::json> intent;      // the turn's intent record, when routing made one
  std::vector<nlohmann::json> conversation;  // {"role","content"} objects, oldest first
  uint16_t lane_port = 0;                    // the chat lane
  std::string model;
  int64_t conversation_id = 0;
  uint32_t slot_count = 1;
  std::optional<double> latitude;
  std::optional<double> longitude;
  RequestContext ctx;
  TurnWebEventSend send;
  std::shared_ptr<CancelToken> cancel;  // the turn's stop: a research run ends early on it
  // The turn's own recall when it ran before the step (`recalled` none when nothing was
  // recalled): the step's recall check reads it instead of recalling, and counting, again.
  bool recall_taken = false;
  std::optional<nlohmann::json> recalled;
};

struct TurnWebResult {
  bool ended = false;  // a send failed: the turn ends
  std::optional<std::string> frustration_hint;
  std::optional<std::string> message_note;  // appended to the user's message (the computed clock)
  std::optional<std::string> live_context;  // the research block, else the weather reading
  std::optional<std::string> clock_answer;
  std::optional<std::string> clock_time;
  std::optional<std::string> clock_card;
  std::optional<std::string> weather_card;
  nlohmann::json source_cards = nlohmann::json::array();
  nlohmann::json images = nlohmann::json::array();
  bool thinking_opened = false;
  bool researched = false;
};

using TurnWebStep = std::function<boost::asio::awaitable<TurnWebResult>(TurnWebRequest)>;

// What a "/workflow" command of a turn ends with: the reply, and the workflow's outcome for the
// "done" event (null for a usage or refusal reply, which ends the turn as plain text).
struct TurnWorkflowReply {
  std::string reply;
  nlohmann::json workflow;
};
// Runs the command of the message, relaying its progress events through `send`; none when the
// message is not the command.
using TurnWorkflowCommand = std::function<boost::asio::awaitable<std::optional<TurnWorkflowReply>>(
    RequestContext ctx, std::string message, TurnWebEventSend send)>;

}  // namespace sivo::chat
