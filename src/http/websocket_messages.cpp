// A session's messages on its socket: whole-message reads with the size counted here, and
// writes one at a time (text messages and the closing frame).
#include <boost/beast/core/flat_buffer.hpp>

#include "core/text.h"
#include "http/websocket_socket.h"

namespace sivo::http {

using namespace beast_short_names;
namespace ws = boost::beast::websocket;

namespace {

// The peer closed the socket or the connection went away: the session has ended, not failed.
bool peer_ended(const beast::error_code& ec) {
  return ec == ws::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset;
}

}  // namespace

asio::awaitable<std::expected<WebSocketMessage, WebSocketReadError>> BeastWebSocket::read() {
  if (closed_) co_return std::unexpected(WebSocketReadError::closed);
  if (refused_) co_return std::unexpected(WebSocketReadError::too_large);
  beast::flat_buffer buffer;
  for (;;) {
    auto space = buffer.prepare(64 * 1024);
    auto [ec, n] = co_await ws_.async_read_some(space, kTuple);
    buffer.commit(n);
    if (peer_ended(ec)) {
      closed_ = true;
      co_return std::unexpected(WebSocketReadError::closed);
    }
    if (ec) {
      closed_ = true;
      co_return std::unexpected(WebSocketReadError::failed);
    }
    if (buffer.size() > max_) {
      if (!skip_oversized_) {
        refused_ = true;
        co_return std::unexpected(WebSocketReadError::too_large);
      }
      // The rest of the message is read into a small buffer and dropped.
      while (!ws_.is_message_done()) {
        buffer.clear();
        auto scratch = buffer.prepare(64 * 1024);
        auto [skip_ec, skipped] = co_await ws_.async_read_some(scratch, kTuple);
        (void)skipped;
        if (skip_ec) {
          closed_ = true;
          co_return std::unexpected(peer_ended(skip_ec) ? WebSocketReadError::closed : WebSocketReadError::failed);
        }
      }
      co_return std::unexpected(WebSocketReadError::too_large);
    }
    if (ws_.is_message_done()) break;
  }
  WebSocketMessage message;
  message.text = ws_.got_text();
  message.data.assign(static_cast<const char*>(buffer.data().data()), buffer.size());
  co_return message;
}

asio::awaitable<bool> BeastWebSocket::send_text(std::string data) {
  co_await write_lock_.async_send(boost::system::error_code{}, kTuple);
  bool ok = false;
  if (!closed_) {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data), kTuple);
    ok = !ec;
    if (ec) closed_ = true;
  }
  write_lock_.try_receive([](boost::system::error_code) {});
  co_return ok;
}

asio::awaitable<void> BeastWebSocket::close(uint16_t code, std::string reason) {
  co_await write_lock_.async_send(boost::system::error_code{}, kTuple);
  if (!closed_) {
    if (reason.size() > 123) reason = text::utf8_safe_cut_bytes(reason, 123);
    closed_ = true;
    ws::close_reason why;
    why.code = code;
    why.reason = reason;
    auto [ec] = co_await ws_.async_close(why, kTuple);
    (void)ec;
  }
  write_lock_.try_receive([](boost::system::error_code) {});
}

}  // namespace sivo::http
