// A conversation's record of the operator work it handed over: its operator sessions and the
// events their runs emitted, for the conversation's own account only. The node's internal and
// test runs (deploy canaries, internal sessions) are left out, and events whose text was written
// for the model rather than the person are marked "audience": "model" so the page can keep that
// scaffolding out of sight.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/chat/chat_deps.h"
#include "http/message.h"

namespace sivo::api::chat {

// The session rows a person may see, redacted for the chat, in their order.
nlohmann::json visible_operator_sessions(const nlohmann::json& rows);

// Whether an event's text reads as written for the model (a tool-call form, a nudge of the run's
// loop, a tool list); an error or failure event never is.
bool is_model_facing_event(const nlohmann::json& payload);

// The events a person may see, in their order: every session with an internal event is left out
// whole, and model-facing events carry "audience": "model".
nlohmann::json visible_operator_history(const nlohmann::json& events);

boost::asio::awaitable<http::Response> list_conversation_operator_sessions(http::Request& request,
                                                                           const ChatDeps& deps);
boost::asio::awaitable<http::Response> list_conversation_operator_history(http::Request& request,
                                                                          const ChatDeps& deps);

}  // namespace sivo::api::chat
