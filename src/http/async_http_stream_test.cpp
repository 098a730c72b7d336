// The streamed answer's lifetime against its caller's: a caller may take the head and leave, and
// its io_context may go before the rest of the answer reaches the client's loop thread.
#include "http/async_http_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <thread>

#include "core/testing/run_awaitable.h"
#include "core/testing/stub_http_server.h"

namespace sivo::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Opens a stream, takes its first event and drops the stream: the status, or -1.
asio::awaitable<int> head_status_then_leave(HttpClient& client, std::string url) {
  const auto executor = co_await asio::this_coro::executor;
  HttpRequest request;
  request.url = std::move(url);
  AsyncHttpStream stream(client, std::move(request), executor);
  AsyncHttpStream::Event first = co_await stream.next();
  const HttpHead* head = std::get_if<HttpHead>(&first);
  co_return head ? head->status : -1;
}

// Reads a whole streamed answer: its body, or the failure's text.
asio::awaitable<std::string> whole_body(HttpClient& client, std::string url) {
  const auto executor = co_await asio::this_coro::executor;
  HttpRequest request;
  request.url = std::move(url);
  AsyncHttpStream stream(client, std::move(request), executor);
  std::string body;
  for (;;) {
    AsyncHttpStream::Event event = co_await stream.next();
    if (auto* chunk = std::get_if<AsyncHttpStream::Chunk>(&event)) {
      body += chunk->bytes;
    } else if (auto* failed = std::get_if<HttpError>(&event)) {
      co_return "failed: " + failed->message;
    } else if (std::holds_alternative<AsyncHttpStream::End>(event)) {
      co_return body;
    }
  }
}

// Each caller runs on a context of its own that is destroyed as soon as it has the head; the body
// comes later, when the client's loop still holds what the dropped stream shared with it. Nothing
// of a gone context may be touched then (memory checkers see it), and the client serves on.
TEST(AsyncHttpStream, ACallerThatLeavesAfterTheHeadTakesItsContextAlongSafely) {
  sivo::testing::StubHttpServer server(
      [](const sivo::testing::StubRequest& request, sivo::testing::StubConnection& c) {
        if (request.target == "/whole") {
          c.send_response(200, "text/plain", "all of it");
          return;
        }
        c.send_head(200, "text/plain");
        std::this_thread::sleep_for(150ms);
        c.send("a body nobody reads");
      });
  HttpClient client;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(sivo::testing::run_awaitable(head_status_then_leave(client, server.url("/late"))), 200);
  std::this_thread::sleep_for(400ms);  // the late bodies reach the client's loop, the transfers end
  EXPECT_EQ(sivo::testing::run_awaitable(whole_body(client, server.url("/whole"))), "all of it");
}

}  // namespace
}  // namespace sivo::http
