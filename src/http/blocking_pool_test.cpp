#include "http/blocking_pool.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>

namespace sivo::http {
namespace {

namespace asio = boost::asio;

// Runs one coroutine on a single-threaded io_context until it ends.
void run(asio::awaitable<void> task) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

TEST(BlockingPool, RunBlockingReturnsValuesAndRethrows) {
  BlockingPool pool("sivo-blocking", 1 << 20, 2, {});
  run([&]() -> asio::awaitable<void> {
    auto owned = co_await run_blocking(pool, [] { return std::make_unique<int>(7); });  // move-only result
    EXPECT_EQ(*owned, 7);

    bool ran = false;
    co_await run_blocking(pool, [&] { ran = true; });
    EXPECT_TRUE(ran);

    bool caught = false;
    try {
      co_await run_blocking(pool, []() -> int { throw std::runtime_error("disk gone"); });
    } catch (const std::runtime_error& e) {
      caught = std::string(e.what()) == "disk gone";
    }
    EXPECT_TRUE(caught);
  }());
}

TEST(BlockingPool, GrowsOnDemandUpToItsCap) {
  BlockingPool pool("sivo-blocking", 1 << 20, 2, {});
  std::latch both_running(2);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> third_done;
  pool.submit([&] {
    both_running.count_down();
    released.wait();
  });
  pool.submit([&] {
    both_running.count_down();
    released.wait();
  });
  both_running.wait();                           // needs two threads at once
  pool.submit([&] { third_done.set_value(); });  // queued: the cap is reached
  EXPECT_EQ(pool.thread_count(), 2u);
  release.set_value();
  third_done.get_future().wait();
  EXPECT_EQ(pool.thread_count(), 2u);
}

TEST(BlockingPool, AThrowingJobIsReportedAndTheThreadGoesOn) {
  std::promise<std::string> reported;
  BlockingPool pool("sivo-blocking", 1 << 20, 1, [&](std::string_view thread, std::string_view message) {
    reported.set_value(std::string(thread) + ": " + std::string(message));
  });
  pool.submit([] { throw std::runtime_error("bad job"); });
  EXPECT_EQ(reported.get_future().get(), "sivo-blocking: bad job");
  std::promise<void> next;
  pool.submit([&] { next.set_value(); });
  next.get_future().wait();
  EXPECT_EQ(pool.thread_count(), 1u);
}

}  // namespace
}  // namespace sivo::http
