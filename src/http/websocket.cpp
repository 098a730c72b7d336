// WebSocket handshake, whole-message reads with the size counted here, and serialised writes.
#include "http/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/text.h"
#include "http/beast_short_names.h"
#include "http/websocket_transport.h"

namespace sivo::http {
namespace {

using namespace beast_short_names;
namespace ws = boost::beast::websocket;

bool header_has_token(const Request& request, std::string_view name, std::string_view token) {
  for (const auto& [key, value] : request.headers.items()) {
    if (text::ascii_lower(key) != name) continue;
    const std::string lower = text::ascii_lower(value);
    size_t start = 0;
    while (start <= lower.size()) {
      const size_t end = std::min(lower.find(',', start), lower.size());
      if (text::trim(std::string_view(lower).substr(start, end - start)) == token) return true;
      start = end + 1;
    }
  }
  return false;
}

// One write at a time: a channel of one slot is the lock (a send takes it, a receive gives it back).
using WriteLock = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

class BeastWebSocket final : public WebSocket {
 public:
  BeastWebSocket(beast::tcp_stream&& stream, uint64_t max_message_bytes, bool skip_oversized)
      : ws_(std::move(stream)),
        max_(max_message_bytes),
        skip_oversized_(skip_oversized),
        write_lock_(ws_.get_executor(), 1) {}

  asio::awaitable<beast::error_code> accept(const bhttp::request<bhttp::empty_body>& request) {
    ws_.set_option(ws::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(0);  // the size is counted in read(), message by message
    auto [ec] = co_await ws_.async_accept(request, kTuple);
    co_return ec;
  }

  asio::awaitable<std::expected<WebSocketMessage, WebSocketReadError>> read() override {
    if (closed_) co_return std::unexpected(WebSocketReadError::closed);
    if (refused_) co_return std::unexpected(WebSocketReadError::too_large);
    beast::flat_buffer buffer;
    for (;;) {
      auto space = buffer.prepare(64 * 1024);
      auto [ec, n] = co_await ws_.async_read_some(space, kTuple);
      buffer.commit(n);
      if (ec == ws::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset) {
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
            const bool ended = skip_ec == ws::error::closed || skip_ec == asio::error::eof ||
                               skip_ec == asio::error::connection_reset;
            co_return std::unexpected(ended ? WebSocketReadError::closed : WebSocketReadError::failed);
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

  asio::awaitable<bool> send_text(std::string data) override {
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

  asio::awaitable<void> close(uint16_t code, std::string reason) override {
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

  void drop() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  ws::stream<beast::tcp_stream> ws_;
  uint64_t max_;
  bool skip_oversized_ = false;
  WriteLock write_lock_;
  bool closed_ = false;
  bool refused_ = false;
};

}  // namespace

bool is_websocket_upgrade(const Request& request) {
  return request.method == "GET" && header_has_token(request, "upgrade", "websocket") &&
         header_has_token(request, "connection", "upgrade") && request.headers.has("sec-websocket-key") &&
         text::trim(request.headers.get("sec-websocket-version").value_or("")) == "13";
}

Response websocket_response(const Request& request, WebSocketSession session, WebSocketOptions options) {
  if (!is_websocket_upgrade(request)) {
    Response refused = Response::error(426, "Upgrade Required");
    refused.headers.set("Upgrade", "websocket");
    return refused;
  }
  Response response;
  response.status = 101;
  response.websocket = std::make_shared<WebSocketUpgrade>(WebSocketUpgrade{std::move(session), options});
  return response;
}

asio::awaitable<void> run_websocket_session(Connection& connection, const Request& request,
                                            WebSocketUpgrade upgrade) {
  bhttp::request<bhttp::empty_body> wire;
  wire.method(bhttp::verb::get);
  wire.target(request.target);
  wire.version(11);
  for (const auto& [name, value] : request.headers.items()) wire.insert(name, value);
  auto socket = std::make_shared<BeastWebSocket>(
      std::move(connection.stream), upgrade.options.max_message_bytes, upgrade.options.skip_oversized);
  if (const beast::error_code ec = co_await socket->accept(wire); ec) co_return;
  co_await upgrade.session(socket);
  socket->drop();
}

}  // namespace sivo::http
