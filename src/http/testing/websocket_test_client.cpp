// Blocking WebSocket test client: one read is always pending once connected, and the client's
// io_context runs only inside a waiting call, so a read that times out is never cancelled (the
// message it later brings waits in the inbox for the next read).
#include "http/testing/websocket_test_client.h"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <functional>
#include <nlohmann/json.hpp>

#include "core/json.h"

namespace sivo::http::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using Clock = std::chrono::steady_clock;

struct WebSocketTestClient::State {
  asio::io_context io;  // declared first: destroyed after the stream that uses it
  ws::stream<beast::tcp_stream> stream{io};
  beast::flat_buffer read_buffer;
  std::deque<std::string> inbox;
  bool reading = false;
  bool closed = false;
  std::optional<uint16_t> close_code;
  std::string write_buffer;

  ~State() {
    beast::error_code ec;
    beast::get_lowest_layer(stream).socket().close(ec);
  }

  // Keeps one read pending; every message read goes to the inbox.
  void start_read() {
    if (reading || closed) return;
    reading = true;
    stream.async_read(read_buffer, [this](beast::error_code ec, size_t) {
      reading = false;
      if (ec) {
        closed = true;
        if (ec == ws::error::closed) close_code = static_cast<uint16_t>(stream.reason().code);
        return;
      }
      inbox.push_back(beast::buffers_to_string(read_buffer.data()));
      read_buffer.consume(read_buffer.size());
      start_read();
    });
  }

  // Runs the io_context until `done` holds or the deadline passes; false on the deadline.
  bool run_until(const std::function<bool()>& done, Clock::time_point deadline) {
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      if (io.stopped()) io.restart();
      if (io.run_one_until(deadline) == 0 && io.stopped() && !done()) {
        // Nothing is left to run: nothing more can happen.
        io.restart();
        if (!reading) return done();
      }
    }
    return true;
  }

  // Gives up on the connection: closes the socket and runs until the operations waiting on it
  // have finished (they end at once, aborted), so none later touches a caller's finished frame.
  void abandon(const std::function<bool()>& done) {
    closed = true;
    beast::error_code ignored;
    beast::get_lowest_layer(stream).socket().close(ignored);
    run_until([&] { return done() && !reading; }, Clock::now() + std::chrono::seconds(5));
  }
};

WebSocketTestClient::WebSocketTestClient(std::unique_ptr<State> state) : state_(std::move(state)) {}

WebSocketTestClient::~WebSocketTestClient() = default;

WebSocketConnectResult connect_websocket(uint16_t port, std::string_view target, const Headers& headers,
                                         std::chrono::milliseconds limit) {
  WebSocketConnectResult result;
  auto state = std::make_unique<WebSocketTestClient::State>();
  const auto deadline = Clock::now() + limit;
  auto& tcp = beast::get_lowest_layer(state->stream);
  tcp.expires_at(deadline);

  bool connected = false;
  beast::error_code connect_error;
  tcp.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                    [&](beast::error_code ec) {
                      connect_error = ec;
                      connected = true;
                    });
  if (!state->run_until([&] { return connected; }, deadline + std::chrono::seconds(1))) {
    state->abandon([&] { return connected; });
    result.error = "timed out";
    return result;
  }
  if (connect_error) {
    result.error = connect_error.message();
    return result;
  }

  state->stream.set_option(ws::stream_base::decorator([headers](ws::request_type& request) {
    for (const auto& [name, value] : headers.items()) request.set(name, value);
  }));
  state->stream.read_message_max(64ull * 1024 * 1024);
  ws::response_type response;
  bool handshaken = false;
  beast::error_code handshake_error;
  state->stream.async_handshake(response, "127.0.0.1:" + std::to_string(port), std::string(target),
                                [&](beast::error_code ec) {
                                  handshake_error = ec;
                                  handshaken = true;
                                });
  if (!state->run_until([&] { return handshaken; }, deadline + std::chrono::seconds(1))) {
    state->abandon([&] { return handshaken; });
    result.error = "timed out";
    return result;
  }
  result.status = static_cast<int>(response.result_int());
  result.body = response.body();
  for (const auto& field : response) {
    result.headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  if (handshake_error) {
    result.error = handshake_error.message();
    return result;
  }
  tcp.expires_never();
  state->start_read();
  result.client.reset(new WebSocketTestClient(std::move(state)));
  return result;
}

bool WebSocketTestClient::send_text(std::string_view text) {
  State& s = *state_;
  if (s.closed) return false;
  s.write_buffer.assign(text);
  bool written = false;
  beast::error_code write_error;
  s.stream.text(true);
  s.stream.async_write(asio::buffer(s.write_buffer), [&](beast::error_code ec, size_t) {
    write_error = ec;
    written = true;
  });
  // A write only waits for the peer to take the bytes; a minute is far beyond any test's need.
  if (!s.run_until([&] { return written; }, Clock::now() + std::chrono::minutes(1))) {
    // The write is stuck: the stream cannot be used again.
    s.abandon([&] { return written; });
    return false;
  }
  return !write_error;
}

bool WebSocketTestClient::send_json(const nlohmann::json& value) { return send_text(dump_json(value)); }

std::optional<std::string> WebSocketTestClient::read_text(std::chrono::milliseconds limit) {
  State& s = *state_;
  s.run_until([&] { return !s.inbox.empty() || s.closed; }, Clock::now() + limit);
  if (s.inbox.empty()) return std::nullopt;
  std::string message = std::move(s.inbox.front());
  s.inbox.pop_front();
  return message;
}

std::optional<nlohmann::json> WebSocketTestClient::read_json(std::chrono::milliseconds limit) {
  auto text = read_text(limit);
  if (!text) return std::nullopt;
  auto parsed = parse_json(*text);
  if (!parsed) return nlohmann::json(*text);
  return std::move(*parsed);
}

EventsUntil WebSocketTestClient::read_until_type(std::string_view type, std::chrono::milliseconds limit) {
  return read_until_one_of({std::string(type)}, limit);
}

EventsUntil WebSocketTestClient::read_until_one_of(const std::vector<std::string>& types,
                                                   std::chrono::milliseconds limit) {
  EventsUntil result;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    auto event = read_json(left);
    if (!event) break;
    result.events.push_back(std::move(*event));
    const auto& last = result.events.back();
    if (last.is_object() && last.contains("type") && last["type"].is_string() &&
        std::ranges::find(types, last["type"].get<std::string>()) != types.end()) {
      result.found = true;
      break;
    }
  }
  return result;
}

bool WebSocketTestClient::wait_closed(std::chrono::milliseconds limit) {
  State& s = *state_;
  return s.run_until([&] { return s.closed; }, Clock::now() + limit);
}

bool WebSocketTestClient::closed() const { return state_->closed; }

std::optional<uint16_t> WebSocketTestClient::close_code() const { return state_->close_code; }

void WebSocketTestClient::close(uint16_t code) {
  State& s = *state_;
  if (s.closed) return;
  bool done = false;
  s.stream.async_close(ws::close_reason(code), [&](beast::error_code ec) {
    done = true;
    // The close answered by the peer; a pending read ends aborted rather than with its code.
    if (!ec) s.close_code = static_cast<uint16_t>(s.stream.reason().code);
  });
  s.run_until([&] { return done && !s.reading; }, Clock::now() + std::chrono::seconds(5));
  s.abandon([&] { return done; });
}

}  // namespace sivo::http::testing
