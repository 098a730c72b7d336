#include "chat/ws_turn/session_chat_turn.h"

// g++ 12 at -O2 mistakes the frame allocator of asio's awaitables for a mismatched pair once it
// inlines one coroutine's frame release into another (a compiler false positive).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace sivo::chat {

boost::asio::awaitable<bool> send_session_event(ChatSocketSession& session, const nlohmann::json& event) {
  if (!session.sink) co_return false;
  const bool sent = co_await send_chat_event(*session.sink, event);
  if (!sent) session.client_gone->store(true);
  co_return sent;
}

// Under construction: the turn is being built in this folder.
boost::asio::awaitable<void> run_session_chat_turn(ChatSocketSession& session, WsIn frame) {
  const nlohmann::json done = {{"type", "done"}, {"content", ""}};
  co_await send_session_event(session, done);
  (void)frame;
}

}  // namespace sivo::chat
