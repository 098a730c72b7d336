// TurnEventSend: the one channel through which a chat turn's stages reach its client, whatever the
// transport. The WebSocket session sends each event as a text frame (send_session_event); the
// server-sent-events turn writes each as one event's data (SseChatTurn::event_send).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <nlohmann/json_fwd.hpp>

namespace sivo::chat {

// Sends one event to the client; false once the client is gone.
using TurnEventSend = std::function<boost::asio::awaitable<bool>(const nlohmann::ordered_json& event)>;

}  // namespace sivo::chat
