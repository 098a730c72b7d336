// WebSocket upgrades: the handshake test, the 101 answer, and the session run on the socket.
#include "http/websocket.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "core/text.h"
#include "http/beast_short_names.h"
#include "http/websocket_socket.h"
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

}  // namespace

BeastWebSocket::BeastWebSocket(beast::tcp_stream&& stream, uint64_t max_message_bytes, bool skip_oversized)
    : ws_(std::move(stream)),
      max_(max_message_bytes),
      skip_oversized_(skip_oversized),
      write_lock_(ws_.get_executor(), 1) {}

asio::awaitable<beast::error_code> BeastWebSocket::accept(const bhttp::request<bhttp::empty_body>& request) {
  ws_.set_option(ws::stream_base::timeout::suggested(beast::role_type::server));
  ws_.read_message_max(0);  // the size is counted in read(), message by message
  auto [ec] = co_await ws_.async_accept(request, kTuple);
  co_return ec;
}

void BeastWebSocket::drop() {
  beast::error_code ec;
  beast::get_lowest_layer(ws_).socket().close(ec);
}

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
