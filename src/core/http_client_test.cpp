// The outbound HTTP client against scripted loopback servers: whole and streamed bodies, the
// error classes, watchdogs on an injected clock, cancellation, proxies and redirects.
#include "core/testing/closed_port.h"
#include "core/http_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <future>

#include "core/testing/stub_http_server.h"

namespace sivo {
namespace {

using namespace std::chrono_literals;
using testing::StubConnection;
using testing::StubHttpServer;
using testing::StubRequest;

TEST(HttpClient, FetchesWholeAnswerAndSendsMethodHeadersAndBody) {
  StubHttpServer server([](const StubRequest& req, StubConnection& c) {
    c.send_response(201, "text/plain",
                    req.method + " " + req.target + " " + req.header("x-a") + " " + req.body,
                    {"X-Reply: yes"});
  });
  HttpClient client;
  HttpRequest req{.method = "POST",
                  .url = server.url("/p?q=1"),
                  .headers = {{"X-A", "1"}, {"X-Bad", "a\r\nX-Evil: 1"}},
                  .body = "hello"};
  auto r = client.fetch(req);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->head.status, 201);
  EXPECT_EQ(r->body, "POST /p?q=1 1 hello");
  EXPECT_EQ(r->head.header("x-reply"), "yes");
  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.header("x-evil"), "");
  EXPECT_EQ(seen.header("x-bad"), "");
}

TEST(HttpClient, StreamsChunksAsTheyArrive) {
  std::promise<void> first_seen;
  auto first_seen_future = first_seen.get_future().share();
  StubHttpServer server([&](const StubRequest&, StubConnection& c) {
    c.send_head(200, "text/event-stream");
    c.send("one");
    first_seen_future.wait_for(5s);  // the second piece only after the client saw the first
    c.send("two");
  });
  HttpClient client;
  std::vector<std::string> pieces;
  std::promise<std::optional<HttpError>> done;
  HttpCallbacks cb;
  cb.on_chunk = [&](std::string_view bytes) {
    if (pieces.empty()) first_seen.set_value();
    pieces.emplace_back(bytes);
  };
  cb.on_done = [&](std::optional<HttpError> e) { done.set_value(std::move(e)); };
  client.start({.url = server.url("/s")}, cb);
  auto result = done.get_future().get();
  EXPECT_FALSE(result.has_value());
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], "one");
  EXPECT_EQ(pieces[1], "two");
}

TEST(HttpClient, ErrorClasses) {
  StubHttpServer dropping([](const StubRequest&, StubConnection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nonly part");
  });
  StubHttpServer failing(
      [](const StubRequest&, StubConnection& c) { c.send_response(503, "text/plain", "busy"); });
  HttpClient client;
  const testing::RefusingLoopbackPort refusing;
  struct Case {
    std::string url;
    HttpErrorKind kind;
    bool retryable;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(refusing.port()) + "/", HttpErrorKind::connect_refused, true},
      {"not a url", HttpErrorKind::bad_url, false},
      {"ftp://127.0.0.1/x", HttpErrorKind::bad_url, false},
      {dropping.url("/"), HttpErrorKind::stream_dropped, true},
  };
  for (const auto& c : cases) {
    auto r = client.fetch({.url = c.url});
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_EQ(r.error().kind, c.kind) << c.url << ": " << r.error().message;
    EXPECT_EQ(r.error().is_retryable_transport(), c.retryable) << c.url;
  }
  auto refused = client.fetch({.url = cases[0].url});
  EXPECT_NE(refused.error().message.find("connection refused"), std::string::npos);

  auto plain = client.fetch({.url = failing.url("/")});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->head.status, 503);
  auto strict = client.fetch_ok({.url = failing.url("/")});
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().kind, HttpErrorKind::http_status);
  EXPECT_EQ(strict.error().status, 503);
  EXPECT_EQ(strict.error().body, "busy");
}

// Waits (really) until the loop has seen the head, then moves the injected clock.
TEST(HttpClient, WatchdogsFireOnTheInjectedClock) {
  StubHttpServer server([](const StubRequest& req, StubConnection& c) {
    c.send_head(200, "text/plain");
    if (req.target == "/one-piece") c.send("piece");
    c.wait_release();
  });
  struct Case {
    const char* path;
    HttpRequest request;
    bool read_first_piece;
    HttpErrorKind kind;
  };
  const Case cases[] = {
      {"/silent", {.first_byte_timeout = 240s}, false, HttpErrorKind::first_byte_timeout},
      {"/one-piece", {.first_byte_timeout = 240s, .idle_timeout = 180s}, true, HttpErrorKind::idle_timeout},
      {"/silent", {.idle_timeout = 180s}, false, HttpErrorKind::idle_timeout},
      {"/one-piece", {.total_timeout = 1800s}, true, HttpErrorKind::total_timeout},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    HttpClient client(clock);
    HttpRequest req = c.request;
    req.url = server.url(c.path);
    auto stream = client.open(req);
    ASSERT_TRUE(stream->wait_head().has_value());
    if (c.read_first_piece) {
      auto ev = stream->next();
      ASSERT_TRUE(std::holds_alternative<HttpStream::Chunk>(ev));
    }
    clock.advance(100s);  // below every limit: nothing fires
    std::this_thread::sleep_for(3 * HttpClient::kTick);
    EXPECT_EQ(client.active_requests(), 1u) << c.path;
    clock.advance(1800s);
    auto ev = stream->next();
    ASSERT_TRUE(std::holds_alternative<HttpError>(ev)) << c.path;
    EXPECT_EQ(std::get<HttpError>(ev).kind, c.kind) << std::get<HttpError>(ev).message;
    EXPECT_TRUE(std::get<HttpError>(ev).is_timeout());
  }
}

TEST(HttpClient, TheClientsReadLimitAppliesWhereARequestSetsNone) {
  StubHttpServer server([](const StubRequest&, StubConnection& c) {
    c.send_head(200, "text/plain");
    c.send("x");
    c.wait_release();
  });
  struct Case {
    std::optional<Clock::Duration> own_idle;
    Clock::Duration quiet_fine;  // passes without an error
    Clock::Duration fails_after;
  };
  const Case cases[] = {
      {std::nullopt, 60s, 91s},  // the client's 90 s
      {30s, 20s, 31s},           // the request's own limit wins
  };
  for (const auto& c : cases) {
    ManualClock clock;
    HttpClient client(clock, {.connect_timeout = 15s, .read_timeout = 90s});
    auto stream = client.open({.url = server.url("/"), .idle_timeout = c.own_idle});
    ASSERT_TRUE(std::holds_alternative<HttpStream::Chunk>(stream->next()));
    clock.advance(c.quiet_fine);
    std::this_thread::sleep_for(3 * HttpClient::kTick);
    EXPECT_EQ(client.active_requests(), 1u);
    clock.advance(c.fails_after - c.quiet_fine);
    auto ev = stream->next();
    ASSERT_TRUE(std::holds_alternative<HttpError>(ev));
    EXPECT_EQ(std::get<HttpError>(ev).kind, HttpErrorKind::idle_timeout);
  }
}

TEST(HttpClient, IdleLimitCanChangeMidStream) {
  StubHttpServer server([](const StubRequest&, StubConnection& c) {
    c.send_head(200, "text/plain");
    c.send("x");
    c.wait_release();
  });
  ManualClock clock;
  HttpClient client(clock);
  auto stream = client.open({.url = server.url("/"), .idle_timeout = 240s});
  ASSERT_TRUE(std::holds_alternative<HttpStream::Chunk>(stream->next()));
  stream->set_idle_timeout(30s);
  clock.advance(31s);
  auto ev = stream->next();
  ASSERT_TRUE(std::holds_alternative<HttpError>(ev));
  EXPECT_EQ(std::get<HttpError>(ev).kind, HttpErrorKind::idle_timeout);
}

// The server sends a head and then holds the response open until the test lets it go, and the
// client's clock never moves, so no idle limit can end the read: only the cancel can. The read
// must end while the server still holds; should it not within a minute, the server is let go, the
// read ends, and the test fails.
TEST(HttpClient, CancelEndsARequestAtOnce) {
  for (bool use_token : {true, false}) {
    SCOPED_TRACE(use_token ? "the request's cancel token" : "the stream's cancel");
    StubHttpServer server([](const StubRequest&, StubConnection& c) {
      c.send_head(200, "text/plain");
      c.wait_release();
    });
    ManualClock clock;
    HttpClient client(clock);
    auto token = std::make_shared<CancelToken>();
    auto stream = client.open({.url = server.url("/"), .idle_timeout = 1s, .cancel = token});
    ASSERT_TRUE(stream->wait_head().has_value());
    if (use_token) {
      token->cancel();
    } else {
      stream->cancel();
    }
    auto read = std::async(std::launch::async, [&] { return stream->next(); });
    const bool ended_while_held = read.wait_for(1min) == std::future_status::ready;
    server.release();
    const auto ev = read.get();
    EXPECT_TRUE(ended_while_held) << "the cancelled read waited for the server";
    ASSERT_TRUE(std::holds_alternative<HttpError>(ev));
    EXPECT_EQ(std::get<HttpError>(ev).kind, HttpErrorKind::cancelled);
  }
}

// A consumer without room holds the transfer: the body stops flowing (it does not pile up on the
// client's side), the held time does not count as the peer's silence, and room lets it finish.
TEST(HttpClient, HeldTransferWaitsForTheConsumer) {
  constexpr size_t kPiece = size_t{1} << 20;
  constexpr size_t kPieces = 48;
  std::atomic<bool> server_sent_all{false};
  StubHttpServer server([&](const StubRequest&, StubConnection& c) {
    c.send_head(200, "application/octet-stream");
    const std::string piece(kPiece, 'x');
    for (size_t i = 0; i < kPieces; ++i) {
      if (!c.send(piece)) return;
    }
    server_sent_all = true;
  });
  ManualClock clock;
  HttpClient client(clock);
  constexpr size_t kRoom = size_t{2} << 20;
  std::atomic<size_t> taken{0};
  std::atomic<bool> room{false};
  std::promise<std::optional<HttpError>> done;
  HttpCallbacks cb;
  cb.on_chunk = [&](std::string_view bytes) { taken += bytes.size(); };
  cb.on_done = [&](std::optional<HttpError> e) { done.set_value(std::move(e)); };
  cb.accepting = [&] { return room.load() || taken.load() < kRoom; };
  client.start({.url = server.url("/big"), .idle_timeout = 30s, .receive_buffer_bytes = 256 << 10}, cb);
  auto finished = done.get_future();
  for (int i = 0; i < 500 && taken.load() < kRoom; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_GE(taken.load(), kRoom);
  std::this_thread::sleep_for(200ms);
  // Held: at most the piece that crossed the limit came on, and the server is stuck sending.
  EXPECT_LT(taken.load(), kRoom + (size_t{256} << 10));
  EXPECT_FALSE(server_sent_all.load());
  clock.advance(60s);
  EXPECT_EQ(finished.wait_for(20ms), std::future_status::timeout);
  EXPECT_EQ(client.active_requests(), 1u);
  room = true;
  client.wake();
  ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
  const std::optional<HttpError> error = finished.get();
  EXPECT_FALSE(error.has_value()) << error->message;
  EXPECT_EQ(taken.load(), kPiece * kPieces);
  EXPECT_TRUE(server_sent_all.load());
}

TEST(HttpClient, LoopbackBypassesProxiesAndRedirectsNeedConsent) {
  StubHttpServer server([](const StubRequest& req, StubConnection& c) {
    if (req.target == "/old") {
      c.send_response(302, "text/plain", "", {"Location: /new"});
    } else {
      c.send_response(200, "text/plain", "new");
    }
  });
  const testing::RefusingLoopbackPort refusing;
  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(refusing.port())).c_str(), 1);
  HttpClient client;
  auto direct = client.fetch({.url = server.url("/old")});
  ::unsetenv("http_proxy");
  ASSERT_TRUE(direct.has_value()) << direct.error().message;
  EXPECT_EQ(direct->head.status, 302);
  auto followed = client.fetch({.url = server.url("/old"), .follow_redirects = true});
  ASSERT_TRUE(followed.has_value());
  EXPECT_EQ(followed->head.status, 200);
  EXPECT_EQ(followed->body, "new");
  EXPECT_TRUE(is_loopback_url("http://localhost:1/x"));
  EXPECT_TRUE(is_loopback_url("http://u:p@127.0.0.9/"));
  EXPECT_TRUE(is_loopback_url("http://[::1]:80/"));
  EXPECT_FALSE(is_loopback_url("https://api.example.com/v1"));
  EXPECT_FALSE(is_loopback_url("http://127.0.0.1.evil.test/"));
}

}  // namespace
}  // namespace sivo
