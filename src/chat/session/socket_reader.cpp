#include "chat/session/socket_reader.h"

#include "chat/session/parse_ws_in.h"
#include "core/json.h"

namespace sivo::chat {

namespace asio = boost::asio;

std::string oversized_message_event() {
  return dump_json(nlohmann::json{{"type", "error"}, {"content", "WebSocket message too large"}});
}

namespace {

// Only a frame that names the stop word is parsed here; the loop parses the rest when it takes them.
bool stops_running_turn(FrameInbox& inbox, const std::string& text) {
  if (text.find("op_cancel") == std::string::npos) return false;
  Result<WsIn> frame = parse_ws_in(text);
  return frame && inbox.stop_running_turn(*frame);
}

}  // namespace

asio::awaitable<void> run_socket_reader(std::shared_ptr<http::WebSocket> socket,
                                        std::shared_ptr<FrameInbox> inbox,
                                        std::shared_ptr<std::atomic<bool>> client_gone, const Clock& clock) {
  for (;;) {
    co_await inbox->wait_for_room();
    if (inbox->is_shut_down()) co_return;
    auto message = co_await socket->read();
    if (!message) {
      if (message.error() == http::WebSocketReadError::too_large) {
        const std::string error = oversized_message_event();
        (void)co_await socket->send_text(error);
        co_await socket->close(1009, "message too large");
        client_gone->store(true);
        inbox->finish(InboxEnd::too_large);
      } else {
        client_gone->store(true);
        inbox->finish(InboxEnd::closed);
      }
      co_return;
    }
    if (!message->text) continue;
    if (stops_running_turn(*inbox, message->data)) continue;
    inbox->push(InboxFrame{std::move(message->data), unix_millis(clock.system_now())});
  }
}

}  // namespace sivo::chat
