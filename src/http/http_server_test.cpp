#include "http/http_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/log.h"
#include "http/connection.h"
#include "http/loopback_client.h"
#include "http/testing/loopback_test_server.h"

namespace sivo::http {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// Echoes what the transport handed over, so tests can check it from the client side.
asio::awaitable<Response> echo(Request& request) {
  if (request.path == "/throw") throw std::runtime_error("handler exploded");
  if (request.path == "/fixed") co_return Response::text(200, "hello world");
  if (request.path == "/no-content") {
    Response r = Response::text(204, "this must not be sent");
    co_return r;
  }
  json body = {{"method", request.method},
               {"path", request.path},
               {"query", request.query},
               {"target", request.target},
               {"peer_address", request.peer.address},
               {"peer_port", request.peer.port},
               {"context_peer", request.context.peer},
               {"local_address", request.local_address},
               {"local_port", request.local_port},
               {"body_size", request.body.size()},
               {"x_test", std::string(request.headers.get("X-TEST").value_or(""))}};
  Response response = Response::json(200, body.dump());
  response.headers.add("x-echo", "yes");
  if (request.path == "/inject") {
    response.headers.add("content-disposition", "attachment; filename=\"a\r\nx-injected: 1\"");
    response.headers.add("bad name", "dropped");
  }
  co_return response;
}

// A server on 127.0.0.1, port 0, run by two threads for the length of a test.
class ServerFixture : public ::testing::Test {
 protected:
  void start(Handler handler, ServerOptions options = {}) {
    server_.start(std::move(handler), std::move(options));
    port_ = server_.port();
  }

  Result<LoopbackResponse> get(std::string target, Headers headers = {}) {
    return loopback_request(port_, LoopbackRequest{"GET", std::move(target), std::move(headers), ""});
  }

  uint16_t port_ = 0;
  testing::LoopbackTestServer server_;
};

// Sends raw bytes and reads until the server closes (or 10 s pass).
size_t count_of_text(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

std::string raw_exchange(uint16_t port, const std::string& bytes) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  timeval tv{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  asio::write(socket, asio::buffer(bytes));
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST_F(ServerFixture, RequestCarriesPeerLocalAddressAndSplitTarget) {
  start(echo);
  auto r = get("/api/items/a%20b?limit=5&x=1", Headers{});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.get("x-echo"), "yes");
  EXPECT_EQ(r->headers.get("content-length"), std::to_string(r->body.size()));
  const auto body = json::parse(r->body);
  EXPECT_EQ(body["method"], "GET");
  EXPECT_EQ(body["path"], "/api/items/a%20b");
  EXPECT_EQ(body["query"], "limit=5&x=1");
  EXPECT_EQ(body["target"], "/api/items/a%20b?limit=5&x=1");
  EXPECT_EQ(body["peer_address"], "127.0.0.1");
  EXPECT_NE(body["peer_port"], 0);
  EXPECT_EQ(body["context_peer"], "127.0.0.1:" + std::to_string(body["peer_port"].get<int>()));
  EXPECT_EQ(body["local_address"], "127.0.0.1");
  EXPECT_EQ(body["local_port"], port_);
}

TEST_F(ServerFixture, HeaderValuesCannotAddHeaders) {
  start(echo);
  log::Capture capture;
  auto r = get("/inject");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->headers.has("x-injected"));
  EXPECT_FALSE(r->headers.has("bad name"));
  EXPECT_EQ(r->headers.get("content-disposition"), "attachment; filename=\"a  x-injected: 1\"");
  EXPECT_EQ(r->headers.get("x-echo"), "yes");
}

TEST_F(ServerFixture, KeepAliveServesTwoRequestsOnOneConnection) {
  start(echo);
  LoopbackClient client(port_);
  Headers h;
  h.add("x-test", "first");
  auto first = client.send(LoopbackRequest{"GET", "/one", h, ""});
  auto second = client.send(LoopbackRequest{"POST", "/two", {}, "payload"});
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(second) << second.error().message;
  const auto a = json::parse(first->body), b = json::parse(second->body);
  EXPECT_EQ(a["x_test"], "first");
  EXPECT_EQ(b["method"], "POST");
  EXPECT_EQ(b["body_size"], 7);
  EXPECT_EQ(a["peer_port"], b["peer_port"]);  // the same client socket
}

TEST_F(ServerFixture, BodyLimitsPerRoute) {
  ServerOptions options;
  options.body_limit = [](std::string_view method, std::string_view path) -> uint64_t {
    return method == "POST" && path == "/upload" ? 3 * 1024 * 1024 : kDefaultBodyLimit;
  };
  start(echo, std::move(options));

  struct Case {
    const char* target;
    size_t size;
    int status;
  };
  const Case cases[] = {
      {"/data", kDefaultBodyLimit, 200},
      {"/data", kDefaultBodyLimit + 1, 413},
      {"/upload?name=x", kDefaultBodyLimit + 1, 200},  // the route's own limit, query ignored
      {"/upload", 3 * 1024 * 1024 + 1, 413},
  };
  for (const auto& c : cases) {
    auto r = loopback_request(port_, LoopbackRequest{"POST", c.target, {}, std::string(c.size, 'x')});
    ASSERT_TRUE(r) << c.target << " " << c.size << ": " << r.error().message;
    EXPECT_EQ(r->status, c.status) << c.target << " " << c.size;
    if (c.status == 200) {
      EXPECT_EQ(json::parse(r->body)["body_size"], c.size);
    } else {
      EXPECT_TRUE(r->body.starts_with("Failed to buffer the request body")) << r->body;
      EXPECT_TRUE(r->headers.get("content-type")->starts_with("text/plain"));
    }
  }
}

TEST_F(ServerFixture, ChunkedBodiesAreLimitedAndBadOnesRefused) {
  ServerOptions options;
  options.body_limit = [](std::string_view, std::string_view) -> uint64_t { return 10; };
  start(echo, std::move(options));

  const std::string within = raw_exchange(port_,
                                          "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
                                          "chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  EXPECT_TRUE(within.starts_with("HTTP/1.1 200")) << within;

  const std::string over = raw_exchange(port_,
                                        "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
                                        "chunked\r\n\r\n8\r\n12345678\r\n8\r\n12345678\r\n0\r\n\r\n");
  EXPECT_TRUE(over.starts_with("HTTP/1.1 413")) << over;
  EXPECT_NE(over.find("Failed to buffer the request body"), std::string::npos);

  const std::string broken =
      raw_exchange(port_, "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n");
  EXPECT_TRUE(broken.starts_with("HTTP/1.1 400")) << broken;
  EXPECT_NE(broken.find("\r\n\r\nFailed to buffer the request body: "), std::string::npos) << broken;
}

TEST_F(ServerFixture, ExpectContinueIsAnsweredOrRefusedBeforeTheBody) {
  start(echo);
  Headers h;
  h.add("Expect", "100-continue");
  auto ok = loopback_request(port_, LoopbackRequest{"POST", "/e", h, "some body"});
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(json::parse(ok->body)["body_size"], 9);

  // Only the header is sent: the refusal must come without waiting for the body.
  const std::string refused = raw_exchange(
      port_, "POST /e HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 99999999\r\n\r\n");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 413")) << refused;
}

TEST_F(ServerFixture, ThrowingHandlerGivesA500AndTheServerGoesOn) {
  std::promise<std::string> reported;
  ServerOptions options;
  options.panic_reporter = [&](std::string_view, std::string_view message) {
    reported.set_value(std::string(message));
  };
  start(echo, std::move(options));

  log::Capture capture;
  auto failed = get("/throw");
  ASSERT_TRUE(failed) << failed.error().message;
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(json::parse(failed->body), json({{"error", "Internal Server Error"}}));
  EXPECT_TRUE(capture.contains(log::Stream::err, "handler exploded"));
  EXPECT_EQ(reported.get_future().get(), "request handler for GET /throw failed: handler exploded");

  auto next = get("/after");
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->status, 200);
}

TEST_F(ServerFixture, HeadAndNoContentSendHeadersOnly) {
  start(echo);
  LoopbackClient client(port_);
  auto get_response = client.send(LoopbackRequest{"GET", "/h", {}, ""});
  auto head = client.send(LoopbackRequest{"HEAD", "/fixed", {}, ""});
  ASSERT_TRUE(get_response && head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
  EXPECT_EQ(head->headers.get("content-length"), "11");  // what GET would send: "hello world"

  auto none = client.send(LoopbackRequest{"GET", "/no-content", {}, ""});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 204);
  EXPECT_TRUE(none->body.empty());
  // A stray body byte from either answer would break the next response on this connection.
  auto after = client.send(LoopbackRequest{"GET", "/h", {}, ""});
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(json::parse(after->body)["peer_port"], json::parse(get_response->body)["peer_port"]);
}

class FileBodyTest : public ServerFixture {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("sivo_http_file_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    for (size_t i = 0; i < 300 * 1024; ++i)
      content_.push_back(static_cast<char>('a' + (i * 7 + i / 991) % 26));
    std::ofstream(dir_ / "data.bin", std::ios::binary) << content_;
  }
  void TearDown() override {
    ServerFixture::TearDown();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::string content_;
};

TEST_F(FileBodyTest, FileRangesAreStreamedExactly) {
  const auto path = dir_ / "data.bin";
  start([path](Request& request) -> asio::awaitable<Response> {
    Response response;
    response.headers.set("content-type", "application/octet-stream");
    const uint64_t offset = std::stoull(std::string(request.headers.get("x-offset").value_or("0")));
    const uint64_t length = std::stoull(std::string(request.headers.get("x-length").value_or("0")));
    response.file =
        FileBody{request.path == "/missing" ? path.string() + ".gone" : path.string(), offset, length};
    co_return response;
  });

  struct Case {
    const char* target;
    uint64_t offset, length;
    int status;
  };
  const Case cases[] = {
      {"/f", 0, 300 * 1024, 200},        // whole file, several chunks
      {"/f", 1000, 150000, 200},         // a range crossing chunk borders
      {"/f", 300 * 1024, 0, 200},        // empty range at the end
      {"/f", 300 * 1024 - 10, 11, 500},  // past the end
      {"/missing", 0, 10, 404},
  };
  LoopbackClient client(port_);
  for (const auto& c : cases) {
    Headers h;
    h.add("x-offset", std::to_string(c.offset));
    h.add("x-length", std::to_string(c.length));
    auto r = client.send(LoopbackRequest{"GET", c.target, h, ""});
    ASSERT_TRUE(r) << c.offset << "+" << c.length << ": " << r.error().message;
    EXPECT_EQ(r->status, c.status) << c.offset << "+" << c.length;
    if (c.status == 200) {
      EXPECT_EQ(r->body, content_.substr(c.offset, c.length));
      EXPECT_EQ(r->headers.get("content-type"), "application/octet-stream");
    }
    auto head = client.send(LoopbackRequest{"HEAD", c.target, h, ""});
    ASSERT_TRUE(head);
    if (c.status == 200) {
      EXPECT_EQ(head->headers.get("content-length"), std::to_string(c.length));
    }
  }
}

TEST_F(ServerFixture, TakeoverHookOwnsTheConnectionWhenItSaysSo) {
  ServerOptions options;
  options.takeover = [](Connection& connection, Request& request, Response&) -> asio::awaitable<bool> {
    if (request.path != "/takeover") co_return false;
    const std::string raw = "HTTP/1.1 299 Taken\r\nContent-Length: 5\r\nConnection: close\r\n\r\ntaken";
    co_await asio::async_write(connection.stream, asio::buffer(raw), asio::use_awaitable);
    connection.stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send);
    co_return true;
  };
  start(echo, std::move(options));
  auto taken = get("/takeover");
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_EQ(taken->status, 299);
  EXPECT_EQ(taken->body, "taken");
  auto normal = get("/plain");
  ASSERT_TRUE(normal);
  EXPECT_EQ(normal->status, 200);
}

// A handler that runs until its request is cancelled or `limit` passes, answering which it was.
Handler cancel_watching(std::chrono::milliseconds limit, std::promise<bool>* seen) {
  return [limit, seen](Request& request) -> asio::awaitable<Response> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!request.context.cancel->is_cancelled() && std::chrono::steady_clock::now() < until) {
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(asio::use_awaitable);
    }
    const bool cancelled = request.context.cancel->is_cancelled();
    if (seen && request.path == "/first") seen->set_value(cancelled);
    co_return Response::text(200, cancelled ? "cancelled" : "ran out");
  };
}

// A client that closes its end while its handler runs has the request cancelled; one that waits
// for the answer, or sends its next request meanwhile, is not, and the connection goes on.
TEST_F(ServerFixture, AClientThatHangsUpCancelsItsRequest) {
  std::promise<bool> seen;
  auto cancelled = seen.get_future();
  start(cancel_watching(std::chrono::seconds(10), &seen));
  {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), port_});
    asio::write(socket, asio::buffer(std::string("GET /first HTTP/1.1\r\nHost: x\r\n\r\n")));
  }  // closed before any answer
  ASSERT_EQ(cancelled.wait_for(std::chrono::seconds(8)), std::future_status::ready);
  EXPECT_TRUE(cancelled.get());
}

// The hang-up watch starts only when the handler first yields: a client that closed while the
// handler was still working without yielding is seen all the same once it does.
TEST_F(ServerFixture, AClientGoneBeforeTheHandlerFirstYieldsIsStillSeen) {
  std::promise<void> closed;
  std::shared_future<void> client_closed = closed.get_future().share();
  std::promise<bool> seen;
  auto cancelled = seen.get_future();
  const Handler watching = cancel_watching(std::chrono::seconds(10), &seen);
  start([client_closed, watching](Request& request) -> asio::awaitable<Response> {
    client_closed.wait();  // works on, without yielding, until the client has gone
    co_return co_await watching(request);
  });
  {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), port_});
    asio::write(socket, asio::buffer(std::string("GET /first HTTP/1.1\r\nHost: x\r\n\r\n")));
  }
  closed.set_value();
  ASSERT_EQ(cancelled.wait_for(std::chrono::seconds(8)), std::future_status::ready);
  EXPECT_TRUE(cancelled.get());
}

TEST_F(ServerFixture, AClientThatWaitsOrPipelinesKeepsItsRequest) {
  start(cancel_watching(std::chrono::milliseconds(300), nullptr));
  auto waited = get("/waits");
  ASSERT_TRUE(waited) << waited.error().message;
  EXPECT_EQ(waited->body, "ran out");
  // Two requests sent together: the second's bytes arrive while the first runs.
  const std::string both = raw_exchange(
      port_, "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(count_of_text(both, "ran out"), 2u) << both;
  EXPECT_EQ(both.find("cancelled"), std::string::npos) << both;
}

TEST(TakeOverListener, FailsWithTheGivenText) {
  asio::io_context io;
  auto failed = take_over_listener(io, ListenSocket{}, "Failed to adopt Tailscale listener");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("Failed to adopt Tailscale listener: "))
      << failed.error().message;

  auto socket = bind_listen_socket("127.0.0.1", 0);
  ASSERT_TRUE(socket);
  const uint16_t port = socket->port();
  auto acceptor = take_over_listener(io, std::move(*socket), "Failed to adopt pre-bound listener");
  ASSERT_TRUE(acceptor) << acceptor.error().message;
  EXPECT_EQ(acceptor->local_endpoint().port(), port);
}

TEST_F(ServerFixture, MalformedRequestGets400) {
  start(echo);
  const std::string reply = raw_exchange(port_, "NOT HTTP AT ALL\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << reply;
}

TEST_F(ServerFixture, AmbiguousHostOrBodyFramingIsRefused) {
  start(echo);
  const std::string body = "\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
  const struct {
    const char* name;
    std::string head;  // after the request line; the chunked body follows when framing says so
    int status;
  } cases[] = {
      {"one Host", "Host: x\r\nContent-Length: 0", 200},
      {"one chunked coding in any case", "Host: x\r\nTransfer-Encoding:  Chunked " + body, 200},
      {"two Host headers", "Host: x\r\nHost: y", 400},
      {"chunked twice in one header", "Host: x\r\nTransfer-Encoding: chunked, chunked" + body, 400},
      {"an unsupported coding before chunked", "Host: x\r\nTransfer-Encoding: gzip, chunked" + body, 400},
      {"no chunked at all", "Host: x\r\nTransfer-Encoding: gzip" + body, 400},
      {"an unknown coding", "Host: x\r\nTransfer-Encoding: identity" + body, 400},
      {"two Transfer-Encoding lines",
       "Host: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked" + body, 400},
      {"a coding split over two lines",
       "Host: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked" + body, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request = "POST /framing HTTP/1.1\r\nConnection: close\r\n" + c.head;
    if (!request.ends_with("\r\n\r\n")) request += "\r\n\r\n";
    const std::string reply = raw_exchange(port_, request);
    EXPECT_TRUE(reply.starts_with(fmt::format("HTTP/1.1 {} ", c.status))) << reply;
    // A refused head is answered once: nothing of it is read as a further request.
    EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << reply;
  }
  // Transfer codings do not exist in HTTP/1.0.
  const std::string old = raw_exchange(port_, "POST /framing HTTP/1.0\r\nTransfer-Encoding: chunked" + body);
  EXPECT_TRUE(old.starts_with("HTTP/1.0 400 ")) << old;
}

}  // namespace
}  // namespace sivo::http
