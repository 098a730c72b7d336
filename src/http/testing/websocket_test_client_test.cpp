#include "http/testing/websocket_test_client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/json.h"
#include "http/http_server.h"
#include "http/testing/loopback_test_server.h"
#include "http/websocket.h"

namespace sivo::http::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A server on port 0: a request without the header "x-pass" is refused with 401; others are
// upgraded to a session that answers each message as the script below says.
//   "hello"      -> "target:<request target>" then "header:<x-pass value>"
//   "hold"       -> nothing, until "release" -> "a", "b"
//   "events"     -> three {"type":"token"} then {"type":"done"}
//   "close"      -> a close frame with code 4001
//   anything else -> "size:<bytes>"
class TinySessionServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.start([](Request& request) -> asio::awaitable<Response> {
      const auto pass = request.headers.get("x-pass");
      if (!pass) co_return Response::error(401, "Authentication required");
      const std::string target = request.target;
      const std::string pass_value(*pass);
      co_return websocket_response(
          request, [target, pass_value](std::shared_ptr<WebSocket> socket) -> asio::awaitable<void> {
            co_await run_script(socket, target, pass_value);
          });
    });
    port_ = server_.port();
  }

  static asio::awaitable<void> run_script(std::shared_ptr<WebSocket> socket, std::string target,
                                          std::string pass) {
    for (;;) {
      auto message = co_await socket->read();
      if (!message) co_return;
      const std::string& data = message->data;
      if (data == "hello") {
        co_await socket->send_text("target:" + target);
        co_await socket->send_text("header:" + pass);
      } else if (data == "hold") {
        continue;
      } else if (data == "release") {
        co_await socket->send_text("a");
        co_await socket->send_text("b");
      } else if (data == "events") {
        for (int i = 0; i < 3; ++i) co_await socket->send_text(R"({"type":"token","content":"t"})");
        co_await socket->send_text(R"({"type":"done","content":""})");
      } else if (data == "close") {
        co_await socket->close(4001, "asked");
        co_return;
      } else {
        co_await socket->send_text("size:" + std::to_string(data.size()));
      }
    }
  }

  std::unique_ptr<WebSocketTestClient> open() {
    Headers headers;
    headers.add("x-pass", "yes");
    auto result = connect_websocket(port_, "/ws?token=abc", headers);
    EXPECT_EQ(result.status, 101) << result.error;
    return std::move(result.client);
  }

  uint16_t port_ = 0;
  LoopbackTestServer server_;
};

TEST_F(TinySessionServer, ARefusedUpgradeReportsItsStatusAndBody) {
  auto refused = connect_websocket(port_, "/ws");
  EXPECT_EQ(refused.client, nullptr);
  EXPECT_EQ(refused.status, 401);
  auto body = parse_json(refused.body);
  ASSERT_TRUE(body) << refused.body;
  EXPECT_EQ((*body)["error"], "Authentication required");
  EXPECT_FALSE(refused.error.empty());
}

TEST_F(TinySessionServer, NoServerOnThePortIsATransportFailureWithoutStatus) {
  uint16_t port = 0;
  {
    auto closed = bind_listen_socket("127.0.0.1", 0);  // bound, never listening, then closed
    ASSERT_TRUE(closed) << closed.error().message;
    port = closed->port();
  }
  auto result = connect_websocket(port, "/ws", {}, 2s);
  EXPECT_EQ(result.client, nullptr);
  EXPECT_EQ(result.status, 0);
  EXPECT_FALSE(result.error.empty());
}

TEST_F(TinySessionServer, TheTargetAndExtraHeadersReachTheServer) {
  auto client = open();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->send_text("hello"));
  EXPECT_EQ(client->read_text(5s), "target:/ws?token=abc");
  EXPECT_EQ(client->read_text(5s), "header:yes");
}

TEST_F(TinySessionServer, AReadThatTimesOutLosesNothingThatArrivesLater) {
  auto client = open();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->send_text("hold"));
  EXPECT_EQ(client->read_text(50ms), std::nullopt);
  ASSERT_TRUE(client->send_text("release"));
  EXPECT_EQ(client->read_text(5s), "a");
  EXPECT_EQ(client->read_text(5s), "b");
  EXPECT_EQ(client->read_text(50ms), std::nullopt);
}

TEST_F(TinySessionServer, LargeMessagesAreSentWhole) {
  auto client = open();
  ASSERT_NE(client, nullptr);
  for (const size_t size : {size_t{1}, size_t{70000}, size_t{10 * 1024 * 1024}}) {
    ASSERT_TRUE(client->send_text(std::string(size, 'q')));
    EXPECT_EQ(client->read_text(20s), "size:" + std::to_string(size));
  }
}

TEST_F(TinySessionServer, ReadingUntilATypeCollectsTheEventsOnTheWay) {
  auto client = open();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->send_text("events"));
  auto until_done = client->read_until_type("done", 5s);
  ASSERT_TRUE(until_done.found);
  ASSERT_EQ(until_done.events.size(), 4u);
  EXPECT_EQ(until_done.events[0]["type"], "token");
  EXPECT_EQ(until_done.events[3]["type"], "done");

  ASSERT_TRUE(client->send_text("events"));
  auto never = client->read_until_type("error", 300ms);
  EXPECT_FALSE(never.found);
  EXPECT_EQ(never.events.size(), 4u);

  ASSERT_TRUE(client->send_text("events"));
  auto either = client->read_until_one_of({"error", "token"}, 5s);
  ASSERT_TRUE(either.found);
  EXPECT_EQ(either.events.size(), 1u);
  auto rest = client->read_until_one_of({"error", "done"}, 5s);
  ASSERT_TRUE(rest.found);
  EXPECT_EQ(rest.events.size(), 3u);

  ASSERT_TRUE(client->send_text("not json"));
  auto plain = client->read_json(5s);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "size:8");
}

TEST_F(TinySessionServer, TheServersCloseIsSeenWithItsCode) {
  auto client = open();
  ASSERT_NE(client, nullptr);
  EXPECT_FALSE(client->closed());
  ASSERT_TRUE(client->send_text("close"));
  EXPECT_TRUE(client->wait_closed(5s));
  EXPECT_EQ(client->close_code(), 4001);
  EXPECT_EQ(client->read_text(50ms), std::nullopt);
  EXPECT_FALSE(client->send_text("after"));
}

TEST_F(TinySessionServer, TheClientsCloseEndsTheConnection) {
  auto client = open();
  ASSERT_NE(client, nullptr);
  client->close(1000);
  EXPECT_TRUE(client->closed());
  EXPECT_EQ(client->close_code(), 1000);  // the server answered the close
  EXPECT_FALSE(client->send_text("after"));
}

}  // namespace
}  // namespace sivo::http::testing
