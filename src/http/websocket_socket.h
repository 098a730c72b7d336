// The session's socket on the transport side: a Beast WebSocket stream over the taken-over
// connection. The handshake (websocket.cpp) and the messages (websocket_messages.cpp) compile
// apart: each of the stream's composed operations is a large instantiation, and together they
// made one of the build's longest objects. Private to src/http.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdint>

#include "http/beast_short_names.h"
#include "http/websocket.h"

namespace sivo::http {

class BeastWebSocket final : public WebSocket {
 public:
  BeastWebSocket(boost::beast::tcp_stream&& stream, uint64_t max_message_bytes, bool skip_oversized);

  boost::asio::awaitable<boost::beast::error_code> accept(
      const boost::beast::http::request<boost::beast::http::empty_body>& request);
  boost::asio::awaitable<std::expected<WebSocketMessage, WebSocketReadError>> read() override;
  boost::asio::awaitable<bool> send_text(std::string data) override;
  boost::asio::awaitable<void> close(uint16_t code, std::string reason) override;
  void drop();

 private:
  // One write at a time: a channel of one slot is the lock (a send takes it, a receive gives it
  // back).
  using WriteLock = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  uint64_t max_;
  bool skip_oversized_ = false;
  WriteLock write_lock_;
  bool closed_ = false;
  bool refused_ = false;
};

}  // namespace sivo::http
