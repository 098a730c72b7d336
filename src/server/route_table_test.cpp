#include "server/route_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/blocking_pool.h"
#include "http/event_stream.h"
#include "http/panic_reporter.h"
#include "server/blocking_work.h"
#include "server/testing/server_fixtures.h"

namespace sivo::server {
namespace {

using nlohmann::json;
using testing::TestServer;

// The name of the test pool's threads; the io threads of a TestServer carry another.
constexpr const char* kPoolThreadName = "sivo-test-block";
// A bound for waits that only end when the code under test is right (never a timing assumption).
constexpr auto kHangBound = std::chrono::seconds(20);

// A handler answering with the name of the thread it ran on.
RouteHandler thread_namer() {
  return [](http::Request&, AppState&) -> boost::asio::awaitable<http::Response> {
    co_return http::Response::json(200, json{{"thread", http::current_thread_name()}}.dump());
  };
}

// A handler that fails the way `how` says: a thrown exception or an error answer.
RouteHandler failing(std::string how) {
  return [how](http::Request&, AppState&) -> boost::asio::awaitable<http::Response> {
    if (how == "throw") throw std::runtime_error("the disk is gone");
    co_return http::Response::error(404, "no such conversation");
  };
}

// A handler that itself awaits pool work, as a handler whose store call goes to the pool does.
RouteHandler awaits_pool_work() {
  return [](http::Request&, AppState& state) -> boost::asio::awaitable<http::Response> {
    const std::string inner = co_await run_blocking_work(state, [] { return http::current_thread_name(); });
    co_return http::Response::json(200,
                                   json{{"inner", inner}, {"thread", http::current_thread_name()}}.dump());
  };
}

// Serves `table` over a state whose blocking pool has `pool_threads` threads at most.
class BlockingRows : public ::testing::Test {
 protected:
  void serve(RouteTable table, size_t pool_threads = 4) {
    pool_ =
        std::make_unique<http::BlockingPool>(kPoolThreadName, 1 << 20, pool_threads, http::PanicReporter{});
    auto state = testing::make_state(nullptr);
    state->blocking_pool = pool_.get();
    Router router;
    add_routes(router, std::move(table));
    server_ = std::make_unique<TestServer>(std::move(router), std::move(state));
  }
  http::LoopbackResponse get(std::string target) { return server_->send("GET", std::move(target)); }
  // The request on a thread of its own, for a test that must not hang when the server does.
  std::future<http::LoopbackResponse> get_async(std::string target) {
    return std::async(std::launch::async, [this, target] { return get(target); });
  }

  // Destroyed after the server: the server's handlers hand work to the pool.
  std::unique_ptr<http::BlockingPool> pool_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(BlockingRows, ABlockingRowRunsOnThePoolAndAnInlineRowOnTheIoThread) {
  serve({
      {.method = "GET", .path = "/inline", .handler = thread_namer(), .access = RouteAccess::public_},
      {.method = "GET",
       .path = "/blocking",
       .aliases = {"/also-blocking"},
       .handler = thread_namer(),
       .runs = RouteRuns::blocking,
       .access = RouteAccess::public_},
  });
  const auto inline_answer = get("/inline");
  ASSERT_EQ(inline_answer.status, 200);
  EXPECT_NE(json::parse(inline_answer.body).at("thread"), kPoolThreadName);
  for (const char* path : {"/blocking", "/also-blocking"}) {
    const auto answer = get(path);
    ASSERT_EQ(answer.status, 200) << path;
    EXPECT_EQ(json::parse(answer.body).at("thread"), kPoolThreadName) << path;
  }
}

TEST_F(BlockingRows, TheIoThreadsServeOthersWhileBlockingHandlersRun) {
  // Both of the server's io threads would be held if the blocking handlers ran on them.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto entered = std::make_shared<std::atomic<int>>(0);
  RouteHandler holds = [released, entered](http::Request&,
                                           AppState&) -> boost::asio::awaitable<http::Response> {
    ++*entered;
    released.wait_for(kHangBound);
    co_return http::Response::text(200, "held");
  };
  serve({
      {.method = "GET", .path = "/inline", .handler = thread_namer(), .access = RouteAccess::public_},
      {.method = "GET",
       .path = "/held",
       .handler = holds,
       .runs = RouteRuns::blocking,
       .access = RouteAccess::public_},
  });
  std::vector<std::future<http::LoopbackResponse>> held;
  for (int i = 0; i < 2; ++i) held.push_back(get_async("/held"));
  // Answered while both held handlers wait: neither holds an io thread.
  auto free_io = get_async("/inline");
  const bool answered = free_io.wait_for(kHangBound) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(answered) << "an inline request waited for the blocking handlers";
  EXPECT_EQ(free_io.get().status, 200);
  for (auto& h : held) EXPECT_EQ(h.get().body, "held");
  EXPECT_EQ(entered->load(), 2);
}

TEST_F(BlockingRows, PoolWorkAwaitedByABlockingHandlerRunsOnItsOwnPoolThread) {
  // One pool thread: had the inner work waited for a second one, the request would never end.
  serve({{.method = "GET",
          .path = "/nested",
          .handler = awaits_pool_work(),
          .runs = RouteRuns::blocking,
          .access = RouteAccess::public_}},
        1);
  auto answer = get_async("/nested");
  ASSERT_EQ(answer.wait_for(kHangBound), std::future_status::ready) << "the pool waited for itself";
  const auto reply = answer.get();
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(json::parse(reply.body), (json{{"inner", kPoolThreadName}, {"thread", kPoolThreadName}}));
  EXPECT_EQ(pool_->thread_count(), 1u);
}

TEST_F(BlockingRows, FailuresReachTheClientAsFromAnInlineRow) {
  RouteTable table;
  for (const char* how : {"throw", "error"}) {
    for (const RouteRuns runs : {RouteRuns::inline_, RouteRuns::blocking}) {
      const std::string path =
          std::string("/") + how + (runs == RouteRuns::blocking ? "/blocking" : "/inline");
      table.push_back({.method = "GET",
                       .path = path,
                       .handler = failing(how),
                       .runs = runs,
                       .access = RouteAccess::public_});
    }
  }
  // A stream answer cannot outlive the pool thread's io_context: a blocking row refuses it.
  RouteHandler streams = [](http::Request&, AppState&) -> boost::asio::awaitable<http::Response> {
    http::EventStreamResponse stream = http::make_event_stream_response();
    co_return std::move(stream.response);
  };
  table.push_back({.method = "GET",
                   .path = "/stream/blocking",
                   .handler = streams,
                   .runs = RouteRuns::blocking,
                   .access = RouteAccess::public_});
  serve(std::move(table));

  struct Case {
    const char* how;
    int status;
  };
  for (const Case c : {Case{"throw", 500}, Case{"error", 404}}) {
    const auto on_io = get(std::string("/") + c.how + "/inline");
    const auto on_pool = get(std::string("/") + c.how + "/blocking");
    EXPECT_EQ(on_io.status, c.status) << c.how;
    EXPECT_EQ(on_pool.status, on_io.status) << c.how;
    EXPECT_EQ(on_pool.body, on_io.body) << c.how;
    EXPECT_EQ(on_pool.headers.get("content-type"), on_io.headers.get("content-type")) << c.how;
  }
  const auto stream = get("/stream/blocking");
  EXPECT_EQ(stream.status, 500);
  EXPECT_EQ(stream.body, get("/throw/inline").body);
}

}  // namespace
}  // namespace sivo::server
