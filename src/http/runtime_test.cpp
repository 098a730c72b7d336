#include "http/runtime.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/io_thread.h"
#include "http/http_server.h"
#include "http/listen_socket.h"
#include "http/loopback_client.h"

namespace sivo::http {
namespace {

namespace asio = boost::asio;

TEST(Runtime, WorkerCountIsTwicePerProcessorWithinFourToTwelve) {
  const std::pair<std::optional<unsigned>, unsigned> cases[] = {
      {std::nullopt, 4}, {0u, 4},  {1u, 4},  {2u, 4},   {3u, 6},
      {4u, 8},           {5u, 10}, {6u, 12}, {64u, 12}, {~0u, 12},
  };
  for (const auto& [processors, workers] : cases)
    EXPECT_EQ(runtime_worker_count(processors), workers)
        << (processors ? std::to_string(*processors) : "unknown");
}

// Reports collected from runtime threads; waits for them without sleeping.
struct Reports {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> items;
  std::promise<void> first;
  bool signalled = false;
  PanicReporter reporter() {
    return [this](std::string_view thread, std::string_view message) {
      std::lock_guard lock(mutex);
      items.emplace_back(thread, message);
      if (!signalled) {
        signalled = true;
        first.set_value();
      }
    };
  }
};

std::unique_ptr<Runtime> make_runtime(unsigned workers, PanicReporter reporter = {}) {
  auto runtime = Runtime::create(RuntimeOptions{.workers = workers, .panic_reporter = std::move(reporter)});
  EXPECT_TRUE(runtime) << runtime.error().message;
  return runtime ? std::move(*runtime) : nullptr;
}

TEST(Runtime, WorkersAreNamedAndHaveLargeStacks) {
  auto runtime = make_runtime(4);
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->worker_count(), 4u);

  std::promise<std::pair<std::string, size_t>> seen;
  asio::post(runtime->io(), [&] {
    pthread_attr_t attr;
    size_t stack = 0;
    if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
      ::pthread_attr_getstacksize(&attr, &stack);
      ::pthread_attr_destroy(&attr);
    }
    seen.set_value({current_thread_name(), stack});
  });
  const auto [name, stack] = seen.get_future().get();
  EXPECT_EQ(name, "sivo-server");
  EXPECT_GE(stack, kRuntimeThreadStackBytes);

  size_t named = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == "sivo-server") ++named;
  }
  EXPECT_GE(named, 4u);
}

TEST(Runtime, AThrowingHandlerIsReportedAndTheWorkersCarryOn) {
  Reports reports;
  auto runtime = make_runtime(2, reports.reporter());
  ASSERT_TRUE(runtime);
  asio::post(runtime->io(), [] { throw std::runtime_error("handler blew up"); });
  reports.first.get_future().wait();
  {
    std::lock_guard lock(reports.mutex);
    ASSERT_EQ(reports.items.size(), 1u);
    EXPECT_EQ(reports.items[0].first, "sivo-server");
    EXPECT_EQ(reports.items[0].second, "handler blew up");
  }
  // Both workers still serve: two jobs that each wait for the other only finish on two threads.
  std::promise<void> a, b;
  auto fa = a.get_future().share(), fb = b.get_future().share();
  std::promise<void> done1, done2;
  asio::post(runtime->io(), [&] {
    a.set_value();
    fb.wait();
    done1.set_value();
  });
  asio::post(runtime->io(), [&] {
    b.set_value();
    fa.wait();
    done2.set_value();
  });
  done1.get_future().wait();
  done2.get_future().wait();
}

TEST(Runtime, SpawnedTaskFailureIsReportedWithItsName) {
  Reports reports;
  auto runtime = make_runtime(1, reports.reporter());
  ASSERT_TRUE(runtime);
  runtime->spawn("mirror", []() -> asio::awaitable<void> {
    throw std::runtime_error("channel closed");
    co_return;
  }());
  reports.first.get_future().wait();
  std::lock_guard lock(reports.mutex);
  EXPECT_EQ(reports.items.at(0).second, "task mirror: channel closed");
}

TEST(Runtime, BlockOnWaitsForTheTaskAndRethrows) {
  auto runtime = make_runtime(2);
  ASSERT_TRUE(runtime);
  std::string ran_on;
  runtime->block_on([&]() -> asio::awaitable<void> {
    ran_on = current_thread_name();
    co_return;
  }());
  EXPECT_EQ(ran_on, "sivo-server");
  EXPECT_THROW(runtime->block_on([]() -> asio::awaitable<void> {
    throw std::logic_error("serve failed");
    co_return;
  }()),
               std::logic_error);
}

TEST(Runtime, RunBlockingUsesTheBlockingThreadsAndResumesOnTheRuntime) {
  auto runtime = make_runtime(2);
  ASSERT_TRUE(runtime);
  std::thread::id io_thread, blocking_thread, resumed_thread;
  int value = 0;
  runtime->block_on([&]() -> asio::awaitable<void> {
    io_thread = std::this_thread::get_id();
    value = co_await run_blocking(runtime->blocking(), [&] {
      blocking_thread = std::this_thread::get_id();
      return 41 + 1;
    });
    resumed_thread = std::this_thread::get_id();
  }());
  EXPECT_EQ(value, 42);
  EXPECT_NE(blocking_thread, io_thread);
  EXPECT_NE(resumed_thread, blocking_thread);
  EXPECT_GE(runtime->blocking().thread_count(), 1u);
}

// Connections handed to the connection contexts: each connection's requests, and every step of a
// handler after it waited, run on one thread, an io thread of the runtime; successive connections
// go to the contexts in turn.
TEST(Runtime, EachConnectionStaysOnOneConnectionContext) {
  auto runtime = make_runtime(3);
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->connection_context_count(), 3u);
  auto socket = bind_listen_socket("127.0.0.1", 0);
  ASSERT_TRUE(socket && socket->set_non_blocking());
  const uint16_t port = socket->port();
  auto acceptor = take_over_listener(runtime->io(), std::move(*socket), "adopt");
  ASSERT_TRUE(acceptor) << acceptor.error().message;
  auto where = [] {
    std::ostringstream id;
    id << std::this_thread::get_id();
    return id.str() + "|" + current_thread_name() + "|" + (on_io_thread() ? "io" : "not io");
  };
  auto handler = std::make_shared<const Handler>([where](Request&) -> asio::awaitable<Response> {
    const std::string before = where();
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    const std::string after = where();
    co_return Response::text(200, before == after ? after : "moved: " + before + " then " + after);
  });
  ServerOptions options;
  options.connection_executor = [r = runtime.get()] { return r->next_connection_executor(); };
  runtime->spawn("listener", serve_listener(std::move(*acceptor), handler, std::move(options)));

  std::vector<std::string> threads;
  for (int connection = 0; connection < 6; ++connection) {
    LoopbackClient client(port);
    std::string first;
    for (int request = 0; request < 3; ++request) {
      auto r = client.send({"GET", "/", {}, ""});
      ASSERT_TRUE(r) << r.error().message;
      ASSERT_EQ(r->status, 200);
      EXPECT_TRUE(r->body.ends_with("|sivo-server|io")) << r->body;
      if (request == 0) first = r->body;
      EXPECT_EQ(r->body, first) << "connection " << connection << " request " << request;
    }
    threads.push_back(first);
  }
  // In turn over three contexts: connections 0, 3 share one thread, as do 1, 4 and 2, 5.
  const std::set<std::string> distinct(threads.begin(), threads.end());
  EXPECT_EQ(distinct.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(threads[i], threads[i + 3]) << i;
}

}  // namespace
}  // namespace sivo::http
