// The chat event sink of a server-sent-events turn: each event becomes the data of one event on the
// stream's bounded channel (64 unread events; a send waits while it is full).
#pragma once

#include "chat/turn/chat_event_sink.h"
#include "http/event_stream.h"

namespace sivo::chat {

class SseChatEventSink final : public ChatEventSink {
 public:
  explicit SseChatEventSink(http::EventSender sender) : sender_(std::move(sender)) {}

  ChatSinkKind kind() const override { return ChatSinkKind::sse; }
  boost::asio::awaitable<bool> send_text(std::string text) override;
  // The stream's sending end, e.g. to send the end marker or to close it early.
  http::EventSender& sender() { return sender_; }

 private:
  http::EventSender sender_;
};

}  // namespace sivo::chat
