#include "chat/turn/sse_chat_event_sink.h"

namespace sivo::chat {

boost::asio::awaitable<bool> SseChatEventSink::send_text(std::string text) {
  co_return co_await sender_.send(std::move(text));
}

}  // namespace sivo::chat
