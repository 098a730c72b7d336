#include "chat/session/socket_event_sink.h"

// g++ 12 at -O2 mistakes the frame allocator of asio's awaitables for a mismatched pair once it
// inlines one coroutine's frame release into another (a compiler false positive).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace sivo::chat {

boost::asio::awaitable<bool> SocketEventSink::send_text(std::string text) {
  co_return co_await socket_->send_text(std::move(text));
}

}  // namespace sivo::chat
