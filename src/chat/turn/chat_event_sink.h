// The client channel of one chat turn, shared by everything that sends during the turn, and the
// operations that send through it: one JSON event (`send_chat_event`) and a corrected reply shown
// to a client that has already seen part of the first one (`send_reply_text`). The transports
// implement the sink: server-sent events here (sse_chat_event_sink.h), the chat WebSocket in its
// session. A sink delivers whole events in the order of the calls; callers do not overlap sends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace sivo::chat {

enum class ChatSinkKind { websocket, sse };

class ChatEventSink {
 public:
  virtual ~ChatEventSink() = default;
  virtual ChatSinkKind kind() const = 0;
  // Hands one serialised event to the transport (one WebSocket text message, or the data of one
  // server-sent event); false once the client is gone.
  virtual boost::asio::awaitable<bool> send_text(std::string text) = 0;
};

// Serialises the event as compact JSON and sends it; false when the client is gone.
boost::asio::awaitable<bool> send_chat_event(ChatEventSink& sink, const nlohmann::json& event);

// Shows `new_text` to a client that has seen `shown_text` as tokens: nothing shown yet sends the new
// text as a token; a WebSocket always gets {"type":"replace"}; server-sent events get only the
// continuation after the shown text (trailing white space of the shown text ignored), or a logged
// replace when the new text does not continue it. True when nothing needed sending.
boost::asio::awaitable<bool> send_reply_text(ChatEventSink& sink, std::string_view new_text,
                                             std::string_view shown_text);

}  // namespace sivo::chat
