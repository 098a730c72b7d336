// Awaiting one request of the shared client: the whole answer, a transport failure, and a
// coroutine cancelled while it waits (the race a reply time limit runs) ending the request.
#include "chat/local/local_fetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <thread>
#include <variant>

#include "chat/local/testing/recorded_pauses.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/stub_http_server.h"
#include "lanes/lane_api_keys.h"

namespace sivo::chat {
namespace {

using sivo::testing::StubConnection;
using sivo::testing::StubHttpServer;
using sivo::testing::StubRequest;
using namespace std::chrono_literals;

TEST(FetchAwaitable, GivesTheWholeAnswerWhateverItsStatus) {
  StubHttpServer server([](const StubRequest& r, StubConnection& c) {
    c.send_response(418, "text/plain", "teapot:" + r.body);
  });
  HttpClient http;
  auto answer = sivo::testing::run_awaitable(fetch_awaitable(http, json_post(server.url("/x"), "{}", 5s)));
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->head.status, 418);
  EXPECT_EQ(answer->body, "teapot:{}");
  EXPECT_EQ(server.requests().at(0).method, "POST");
  EXPECT_EQ(server.requests().at(0).header("content-type"), "application/json");
}

TEST(FetchAwaitable, ACancelledWaitEndsTheRequest) {
  std::atomic<bool> peer_gone{false};
  StubHttpServer server([&](const StubRequest&, StubConnection& c) {
    c.wait_release();
    peer_gone = true;
  });
  HttpClient http;
  using namespace boost::asio::experimental::awaitable_operators;
  auto race = [&]() -> boost::asio::awaitable<bool> {
    auto fetch = fetch_awaitable(http, json_post(server.url("/hang"), "{}", 600s));
    auto limit = sleep_for(20ms);
    auto result = co_await (std::move(fetch) || std::move(limit));
    co_return result.index() == 1;
  };
  EXPECT_TRUE(sivo::testing::run_awaitable(race()));
  // The client's loop drops the transfer just after it reports the end, which can be a moment
  // after the coroutine has already resumed.
  for (int i = 0; i < 2000 && http.active_requests() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(http.active_requests(), 0u);
  // The stand-in sees its peer close without being released.
  for (int i = 0; i < 2000 && !peer_gone; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(peer_gone.load());
}

}  // namespace
}  // namespace sivo::chat
