#include "core/async_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <string>
#include <vector>

namespace sivo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Waiters that queue behind a holder are served in the order they arrived, one at a time.
TEST(AsyncMutex, WaitersAreServedInArrivalOrderOneAtATime) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<std::string> order;
  int inside = 0, most_inside = 0;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);
  EXPECT_FALSE(mutex.try_lock());
  for (const char* name : {"a", "b", "c"}) {
    asio::co_spawn(
        io,
        [&, name]() -> asio::awaitable<void> {
          AsyncMutex::Lease lease = co_await mutex.lock();
          most_inside = std::max(most_inside, ++inside);
          order.push_back(name);
          asio::steady_timer pause(co_await asio::this_coro::executor, 5ms);
          co_await pause.async_wait(asio::use_awaitable);
          --inside;
        },
        asio::detached);
  }
  io.run_for(20ms);  // all three are parked behind the holder
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(mutex.waiting(), 3u);
  holder->reset();
  io.restart();
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(most_inside, 1);
  EXPECT_FALSE(mutex.locked());
}

// A timed wait that runs out gives up its place: the next waiter is served, and the mutex is
// not left held by nobody.
TEST(AsyncMutex, TimedWaitGivesUpItsPlaceWhenTheLimitPasses) {
  asio::io_context io;
  AsyncMutex mutex;
  auto holder = mutex.try_lock();
  std::optional<bool> timed_out;
  bool later_served = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto lease = co_await mutex.lock_for(10ms);
        timed_out = !lease.has_value();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto lease = co_await mutex.lock();
        later_served = true;
      },
      asio::detached);
  io.run_for(50ms);
  ASSERT_TRUE(timed_out);
  EXPECT_TRUE(*timed_out);
  EXPECT_EQ(mutex.waiting(), 1u);
  holder->reset();
  io.restart();
  io.run();
  EXPECT_TRUE(later_served);
  EXPECT_FALSE(mutex.locked());
}

// A moved lease releases once; waits from several threads never overlap.
TEST(AsyncMutex, LeasesAcrossThreadsNeverOverlap) {
  asio::thread_pool pool(4);
  AsyncMutex mutex;
  std::atomic<int> inside{0}, overlaps{0}, done{0};
  std::vector<std::future<void>> futures;
  for (int i = 0; i < 64; ++i)
    futures.push_back(asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
          AsyncMutex::Lease first = co_await mutex.lock();
          AsyncMutex::Lease moved = std::move(first);
          EXPECT_FALSE(first.held());
          if (++inside > 1) ++overlaps;
          --inside;
          ++done;
        },
        asio::use_future));
  for (auto& f : futures) f.get();
  EXPECT_EQ(done.load(), 64);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_FALSE(mutex.locked());
}

}  // namespace
}  // namespace sivo
