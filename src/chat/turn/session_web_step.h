// The web step inside a socket chat turn: the node's step (frustration, web need, clock and
// weather, research) is installed at start-up; the turn hands it the message, the switch, the
// signals and the conversation, then puts what came back into the model's messages (the computed
// clock on the message, the frustration hint and the live context as per-turn notes) and closes
// a thought it opened. Without an installed step the turn goes on as it was.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

#include "chat/state/turn_web_step.h"
#include "chat/turn/chat_socket_session.h"
#include "chat/turn/session_admission.h"
#include "chat/turn/signals_slot.h"
#include "chat/web/session_web_gate.h"

namespace sivo::chat {

// The node's services of the step: the decision reads on `lane_port`, the memory recall, the
// weather services, the research loop and the screened fetcher.
web::SessionWebServices node_session_web_services(server::AppState& state);
// Installs the step for the node's turns.
void install_session_web_step(server::AppState& state);

// The recall of a turn with its support check, as the node runs it for the account.
struct RecallSupportServices;
RecallSupportServices node_recall_support_services(server::AppState& state, const RequestContext& ctx,
                                                   int64_t conversation_id, uint16_t lane_port);

// Computes the question embeddings a recall of `message` asks for on the blocking pool, without
// waiting for them: the turn calls it as soon as it knows its message, and its recall later finds
// them kept (db/memory/query_embeddings). Nothing is computed when embeddings are off.
void start_turn_question_embeddings(server::AppState& state, const RequestContext& ctx, std::string message);
// The same computed here and waited for (blocking): those already kept or being computed are left
// to their own computation.
void compute_turn_question_embeddings(server::AppState& state, const RequestContext& ctx, std::string_view message);

// The observed app action of a frame: the "app_action" object's lines, or none.
std::optional<std::string> observed_app_action(const nlohmann::json& frame);

// The step's request for the turn: the message, its switch, observed action, signals and the
// intent routing trusted (null when none), the conversation, the lane, the slots and the place.
// Events the step may send go through the `send` the caller sets.
boost::asio::awaitable<TurnWebRequest> session_web_request(ChatSocketSession& session, const ChatTurnStart& turn,
                                                           const WsIn& frame, SignalsSlot& signals,
                                                           uint16_t lane_port, std::string model,
                                                           const nlohmann::json& intent);

// What a step's result adds to the list the model is sent (its last user message is the turn's):
// the clock note, the frustration hint and the live context, in that order.
void apply_turn_web_result(server::AppState& state, const TurnWebResult& result,
                           std::vector<nlohmann::json>& messages);

// Runs the installed step for the turn and applies its result to `messages` (the list the model
// is sent; its last user message is this turn's). `intent` is the intent record routing trusted
// (null when it trusted none), so the step does not read the message's intent a second time.
// `taken_recall`, when given, is the recall the turn already made (its result, none when nothing
// was recalled), which the step's recall check then reads. The result's `ended` means the client
// is gone.
boost::asio::awaitable<TurnWebResult> run_session_web_step(
    ChatSocketSession& session, const ChatTurnStart& turn, const WsIn& frame, SignalsSlot& signals,
    std::vector<nlohmann::json>& messages, std::function<boost::asio::awaitable<bool>(const nlohmann::ordered_json&)> send,
    uint16_t lane_port, std::string model, const nlohmann::json& intent,
    const std::optional<nlohmann::json>* taken_recall = nullptr);

}  // namespace sivo::chat
