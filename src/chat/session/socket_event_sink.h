// The chat session's socket as the event sink of its turns: one event is one text message.
#pragma once

#include <memory>

#include "chat/turn/chat_event_sink.h"
#include "http/websocket.h"

namespace sivo::chat {

class SocketEventSink final : public ChatEventSink {
 public:
  explicit SocketEventSink(std::shared_ptr<http::WebSocket> socket) : socket_(std::move(socket)) {}
  ChatSinkKind kind() const override { return ChatSinkKind::websocket; }
  boost::asio::awaitable<bool> send_text(std::string text) override;

 private:
  std::shared_ptr<http::WebSocket> socket_;
};

}  // namespace sivo::chat
