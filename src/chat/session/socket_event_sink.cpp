#include "chat/session/socket_event_sink.h"

namespace sivo::chat {

boost::asio::awaitable<bool> SocketEventSink::send_text(std::string text) {
  co_return co_await socket_->send_text(std::move(text));
}

}  // namespace sivo::chat
