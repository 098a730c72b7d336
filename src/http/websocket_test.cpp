#include "http/websocket.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

#include "http/http_server.h"
#include "http/loopback_client.h"
#include "http/testing/loopback_test_server.h"

namespace sivo::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using asio::ip::tcp;

// A server on port 0 whose /ws route runs `session` with the given limit.
class WebSocketServer : public ::testing::Test {
 protected:
  void start(WebSocketSession session, WebSocketOptions options = {}) {
    server_.start([session, options](Request& request) -> asio::awaitable<Response> {
      co_return websocket_response(request, session, options);
    });
    port_ = server_.port();
  }

  // A blocking client of our own on a separate io_context.
  struct Client {
    asio::io_context io;
    ws::stream<tcp::socket> socket{io};
    explicit Client(uint16_t port) {
      tcp::resolver resolver(io);
      asio::connect(socket.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
      socket.handshake("127.0.0.1", "/ws");
    }
    std::string read() {
      beast::flat_buffer buffer;
      socket.read(buffer);
      return beast::buffers_to_string(buffer.data());
    }
  };

  uint16_t port_ = 0;
  testing::LoopbackTestServer server_;
};

TEST_F(WebSocketServer, MessagesArriveWholeAndConcurrentSendsNeverInterleave) {
  start([](std::shared_ptr<WebSocket> socket) -> asio::awaitable<void> {
    auto first = co_await socket->read();
    if (!first) co_return;
    const std::string body(3000, 'x');
    auto burst = [socket, body](char tag) -> asio::awaitable<void> {
      for (int i = 0; i < 50; ++i) co_await socket->send_text(std::string(1, tag) + body);
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (burst('a') && burst('b'));
    co_await socket->send_text("echo:" + first->data);
    auto closed = co_await socket->read();
    EXPECT_EQ(closed.error(), WebSocketReadError::closed);
  });
  Client client(port_);
  client.socket.write(asio::buffer(std::string("hello")));
  int a = 0, b = 0;
  for (int i = 0; i < 100; ++i) {
    const std::string message = client.read();
    ASSERT_EQ(message.size(), 3001u);
    ASSERT_EQ(message.find_first_not_of('x', 1), std::string::npos) << "a message was interleaved";
    (message[0] == 'a' ? a : b) += 1;
  }
  EXPECT_EQ(a, 50);
  EXPECT_EQ(b, 50);
  EXPECT_EQ(client.read(), "echo:hello");
  client.socket.close(ws::close_code::normal);
}

TEST_F(WebSocketServer, AMessageAtTheLimitIsReadAndOneByteMoreIsLeftToTheSession) {
  start(
      [](std::shared_ptr<WebSocket> socket) -> asio::awaitable<void> {
        for (;;) {
          auto message = co_await socket->read();
          if (message) {
            co_await socket->send_text("got " + std::to_string(message->data.size()));
            continue;
          }
          if (message.error() == WebSocketReadError::too_large) {
            co_await socket->send_text("too large");
            co_await socket->close(1009, "message too large");
          }
          co_return;
        }
      },
      {.max_message_bytes = 16});
  Client client(port_);
  client.socket.write(asio::buffer(std::string(16, 'y')));
  EXPECT_EQ(client.read(), "got 16");
  client.socket.write(asio::buffer(std::string(17, 'z')));
  EXPECT_EQ(client.read(), "too large");
  beast::flat_buffer rest;
  beast::error_code ec;
  client.socket.read(rest, ec);
  EXPECT_EQ(ec, ws::error::closed);
  EXPECT_EQ(client.socket.reason().code, 1009);
}

// With skip_oversized the session answers the oversized message and reads the next one: the
// dropped message is far larger than one read, so its rest is read through and thrown away.
TEST_F(WebSocketServer, AnOversizedMessageIsSkippedAndTheNextOneIsRead) {
  start(
      [](std::shared_ptr<WebSocket> socket) -> asio::awaitable<void> {
        for (;;) {
          auto message = co_await socket->read();
          if (message) {
            co_await socket->send_text("got " + message->data);
            continue;
          }
          if (message.error() != WebSocketReadError::too_large) co_return;
          co_await socket->send_text("too large");
        }
      },
      {.max_message_bytes = 1000, .skip_oversized = true});
  Client client(port_);
  client.socket.write(asio::buffer(std::string(300 * 1024, 'z')));
  EXPECT_EQ(client.read(), "too large");
  client.socket.write(asio::buffer(std::string("after")));
  EXPECT_EQ(client.read(), "got after");
  client.socket.close(ws::close_code::normal);
}

TEST_F(WebSocketServer, APlainRequestToTheRouteIsToldToUpgrade) {
  start([](std::shared_ptr<WebSocket>) -> asio::awaitable<void> { co_return; });
  auto response = loopback_request(port_, {"GET", "/ws", {}, ""});
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 426);
  EXPECT_EQ(response->headers.get("upgrade").value_or(""), "websocket");
}

}  // namespace
}  // namespace sivo::http
