// WebSocket sessions over the HTTP transport: a handler answers an upgrade request with
// `websocket_response`, the transport completes the handshake and runs the session on the
// connection. Messages are read whole; their size is counted here, so a session can answer an
// oversized message itself before it closes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "http/message.h"

namespace sivo::http {

struct WebSocketMessage {
  std::string data;
  bool text = true;  // false: a binary message
};

enum class WebSocketReadError {
  closed,     // the peer closed the connection (or sent a close frame)
  too_large,  // the message passed the size limit; the rest of it is not read
  failed,     // a protocol or transport failure
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The next whole message. Only one read may wait at a time.
  virtual boost::asio::awaitable<std::expected<WebSocketMessage, WebSocketReadError>> read() = 0;
  // Sends one text message. Sends from several tasks are written one after another, never
  // interleaved. False once the connection is gone.
  virtual boost::asio::awaitable<bool> send_text(std::string data) = 0;
  // Sends a close frame with the code and reason (at most 123 bytes are kept) and ends the session.
  virtual boost::asio::awaitable<void> close(uint16_t code, std::string reason) = 0;
};

using WebSocketSession = std::function<boost::asio::awaitable<void>(std::shared_ptr<WebSocket>)>;

struct WebSocketOptions {
  // A message whose size passes this many bytes is refused with `too_large`.
  uint64_t max_message_bytes = 10 * 1024 * 1024;
  // When true, the rest of an oversized message is read and dropped, `too_large` is answered
  // once, and the next read goes on with the message after it: the session can answer the
  // oversized message and stay open. When false, every later read answers `too_large`.
  bool skip_oversized = false;
};

// What the transport runs once the handshake is done.
struct WebSocketUpgrade {
  WebSocketSession session;
  WebSocketOptions options;
};

// Whether the request asks for a WebSocket upgrade: GET, "Upgrade: websocket", a "Connection"
// header naming upgrade, a Sec-WebSocket-Key and version 13.
bool is_websocket_upgrade(const Request& request);

// The answer that hands the connection to `session`; 426 for a request that is no upgrade.
Response websocket_response(const Request& request, WebSocketSession session, WebSocketOptions options = {});

}  // namespace sivo::http
