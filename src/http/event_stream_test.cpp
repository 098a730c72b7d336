#include "http/event_stream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "http/http_server.h"
#include "http/loopback_client.h"
#include "http/testing/loopback_test_server.h"

namespace sivo::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(EventFraming, EachLineBecomesADataLineAndABlankLineEndsTheEvent) {
  const struct {
    std::string data;
    std::string wire;
  } cases[] = {
      {R"({"type":"token","content":"a\nb"})", "data: {\"type\":\"token\",\"content\":\"a\\nb\"}\n\n"},
      {"[DONE]", "data: [DONE]\n\n"},
      {"", "data: \n\n"},
      {"one\ntwo", "data: one\ndata: two\n\n"},
      {"one\r\ntwo\rthree", "data: one\ndata: two\ndata: three\n\n"},
      {"tail\n", "data: tail\ndata: \n\n"},
      {"héllo ✓", "data: héllo ✓\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(frame_server_sent_event(c.data), c.wire) << c.data;
}


// Reads the stream to its end, keeping every event in `seen`; `ended` once it has ended.
asio::awaitable<void> pull_to_end(std::shared_ptr<EventStream> stream, std::vector<std::string>& seen,
                                  bool& ended) {
  for (;;) {
    auto next = co_await stream->pull();
    if (std::holds_alternative<StreamEnded>(next)) break;
    for (auto& e : std::get<EventBatch>(next).events) seen.push_back(e);
  }
  ended = true;
}
TEST(EventQueue, SendersWaitWhileFullAndEventsKeepTheirOrder) {
  asio::io_context io;
  auto made = make_event_stream_response({.capacity = 2, .keep_alive = 10s});
  auto stream = made.response.event_stream;
  int sent = 0;
  asio::co_spawn(
      io,
      [&, sender = std::move(made.sender)]() mutable -> asio::awaitable<void> {
        for (int i = 0; i < 5; ++i) {
          if (!co_await sender.send("e" + std::to_string(i))) co_return;
          ++sent;
        }
      },
      asio::detached);
  io.poll();
  EXPECT_EQ(sent, 2) << "the third send waits for the reader";

  std::vector<std::string> seen;
  bool ended = false;
  asio::co_spawn(io, pull_to_end(stream, seen, ended), asio::detached);
  io.run();
  EXPECT_EQ(sent, 5);
  EXPECT_TRUE(ended) << "the stream ends once the last sender is gone";
  EXPECT_EQ(seen, (std::vector<std::string>{"e0", "e1", "e2", "e3", "e4"}));
}

asio::awaitable<void> pull_once(std::shared_ptr<EventStream> stream) { (void)co_await stream->pull(); }

asio::awaitable<void> send_all(EventSender sender, std::vector<std::string> events) {
  for (std::string& e : events)
    if (!co_await sender.send(std::move(e))) co_return;
}

// A side's io_context may go while that side waits (a node stopping with streams open), and the
// other side goes on after it: a later send, the last hold let go or a later read touches nothing
// that belonged to the gone context (memory checkers see it) and the stream still ends in order.
TEST(EventQueue, AContextThatGoesWhileItsSideWaitsLeavesNothingBehindForTheOtherSide) {
  auto made = make_event_stream_response({.capacity = 1, .keep_alive = 10s});
  std::shared_ptr<EventStream> stream = made.response.event_stream;
  {
    asio::io_context writer;
    asio::co_spawn(writer, pull_once(stream), asio::detached);
    writer.poll();  // the writer waits for data
  }
  {
    asio::io_context producer;
    // The first event fills the queue (and would wake the gone writer); the second waits for room.
    asio::co_spawn(producer, send_all(made.sender, {"a", "b"}), asio::detached);
    producer.poll();
  }
  made.sender.close();  // the last hold: the stream ends, waking nobody

  asio::io_context reader;
  std::vector<std::string> seen;
  bool ended = false;
  asio::co_spawn(reader, pull_to_end(stream, seen, ended), asio::detached);
  reader.run();
  EXPECT_TRUE(ended);
  EXPECT_EQ(seen, std::vector<std::string>{"a"});
}

TEST(EventQueue, AGoneReceiverFailsWaitingAndLaterSends) {
  asio::io_context io;
  auto made = make_event_stream_response({.capacity = 1, .keep_alive = 10s});
  std::vector<bool> results;
  auto second = made.sender;  // a copy shares the hold
  asio::co_spawn(
      io,
      [&, sender = std::move(made.sender)]() mutable -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) results.push_back(co_await sender.send("x"));
      },
      asio::detached);
  io.poll();
  ASSERT_EQ(results.size(), 1u) << "the second send waits on the full queue";
  made.response.event_stream->close_receiver();
  io.run();
  EXPECT_EQ(results, (std::vector<bool>{true, false, false}));
  EXPECT_TRUE(second.client_gone());
  EXPECT_TRUE(EventSender().client_gone()) << "a sender bound to nothing reports the client gone";
}

// A real server on port 0 whose handler answers with a stream that `produce` fills.
class EventStreamServer : public ::testing::Test {
 protected:
  using Producer = std::function<asio::awaitable<void>(EventSender)>;

  void start(EventStreamOptions options, Producer produce) {
    server_.start([this, options, produce](Request& request) -> asio::awaitable<Response> {
      if (request.path != "/events") co_return Response::text(200, "plain");
      auto made = make_event_stream_response(options);
      asio::co_spawn(server_.io(), produce(std::move(made.sender)), asio::detached);
      co_return std::move(made.response);
    });
    port_ = server_.port();
  }

  static asio::awaitable<void> pause(std::chrono::milliseconds how_long) {
    asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
    co_await timer.async_wait(asio::use_awaitable);
  }

  uint16_t port_ = 0;
  testing::LoopbackTestServer server_;
};

TEST_F(EventStreamServer, EventsArriveFramedWithTheStreamHeadersAndTheConnectionStaysUsable) {
  start({}, [](EventSender sender) -> asio::awaitable<void> {
    co_await sender.send(R"({"type":"response_status","content":"Reading your message…"})");
    co_await sender.send(R"({"type":"token","content":"line\nbreak"})");
    co_await sender.send("[DONE]");
  });
  LoopbackClient client(port_);
  auto response = client.send({"POST", "/events", {}, "{}"});
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->headers.get("content-type").value_or(""), "text/event-stream");
  EXPECT_EQ(response->headers.get("cache-control").value_or(""), "no-cache");
  EXPECT_EQ(response->body,
            "data: {\"type\":\"response_status\",\"content\":\"Reading your message…\"}\n\n"
            "data: {\"type\":\"token\",\"content\":\"line\\nbreak\"}\n\n"
            "data: [DONE]\n\n");
  auto after = client.send({"GET", "/plain", {}, ""});
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->body, "plain");
}

TEST_F(EventStreamServer, SilenceLongerThanTheIntervalWritesAKeepAliveComment) {
  start({.capacity = 64, .keep_alive = 40ms}, [](EventSender sender) -> asio::awaitable<void> {
    co_await pause(150ms);
    co_await sender.send("late");
  });
  auto response = loopback_request(port_, {"GET", "/events", {}, ""});
  ASSERT_TRUE(response) << response.error().message;
  ASSERT_TRUE(response->body.starts_with(":\n\n")) << response->body;
  EXPECT_TRUE(response->body.ends_with(":\n\ndata: late\n\n")) << response->body;
}

TEST_F(EventStreamServer, AClientThatHangsUpMakesTheProducersSendsFail) {
  std::promise<int> sends_until_failure;
  start({.capacity = 4, .keep_alive = 20ms}, [&](EventSender sender) -> asio::awaitable<void> {
    const std::string chunk(16 * 1024, 'x');
    for (int i = 1; i <= 100'000; ++i) {
      if (!co_await sender.send(chunk)) {
        sends_until_failure.set_value(i);
        co_return;
      }
    }
    sends_until_failure.set_value(0);
  });
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  char buffer[256];
  ASSERT_GT(::read(fd, buffer, sizeof buffer), 0);
  ::close(fd);
  auto result = sends_until_failure.get_future();
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_GT(result.get(), 0) << "the producer learns that the client has gone";
}

}  // namespace
}  // namespace sivo::http
