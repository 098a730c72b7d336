// A side read on a real io_context: its value when it answers within the bound, nothing when it
// fails, nothing and a cancelled read when it runs past the bound or its holder goes, and nothing
// for a second wait.
#include "chat/turn/side_read.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <stdexcept>

namespace sivo::chat {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Outcome = SideRead<int>::Outcome;

// What a read did: it answered, or its wait was ended under it (cancelled).
struct ReadLog {
  bool finished = false;
  bool cancelled = false;
};

enum class Work { answers, throws, hangs };

// A read that answers 7 at once, throws, or waits a minute (ended only by a cancel).
std::function<asio::awaitable<int>()> read_that(Work work, std::shared_ptr<ReadLog> log) {
  return [work, log]() -> asio::awaitable<int> {
    if (work == Work::throws) throw std::runtime_error("the lane refused");
    if (work == Work::hangs) {
      asio::steady_timer timer(co_await asio::this_coro::executor, 60s);
      try {
        co_await timer.async_wait(asio::use_awaitable);
      } catch (const boost::system::system_error&) {
        log->cancelled = true;
        throw;
      }
    }
    log->finished = true;
    co_return 7;
  };
}

TEST(SideRead, GivesTheValueWithinItsBoundAndNothingOtherwise) {
  struct Case {
    const char* name;
    Work work;
    std::optional<int> value;
    Outcome outcome;
    bool cancelled;
  };
  const Case cases[] = {
      {"answers", Work::answers, 7, Outcome::answered, false},
      {"throws", Work::throws, std::nullopt, Outcome::failed, false},
      {"hangs past the bound", Work::hangs, std::nullopt, Outcome::waited_out, true},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    auto log = std::make_shared<ReadLog>();
    std::optional<int> got, again;
    Outcome outcome = Outcome::not_started, second = Outcome::answered;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          SideRead<int> read(co_await asio::this_coro::executor, read_that(c.work, log));
          EXPECT_TRUE(read.pending());
          got = co_await read.within(50ms, &outcome);
          EXPECT_FALSE(read.pending());
          // The first wait took the read: a second one has nothing to wait for.
          again = co_await read.within(50ms, &second);
        },
        asio::detached);
    // A minute-long read left running would hold the context well past this.
    io.run_for(10s);
    EXPECT_TRUE(io.stopped()) << c.name << ": a read was left running";
    EXPECT_EQ(got, c.value) << c.name;
    EXPECT_EQ(outcome, c.outcome) << c.name;
    EXPECT_EQ(log->cancelled, c.cancelled) << c.name;
    EXPECT_FALSE(again.has_value()) << c.name;
    EXPECT_EQ(second, Outcome::not_started) << c.name;
  }
}

TEST(SideRead, ATakeWithoutWaitingGetsOnlyAReadThatHasAnswered) {
  struct Case {
    const char* name;
    Work work;
    std::optional<int> value;
    bool still_pending;  // the read runs on after the look
  };
  const Case cases[] = {
      {"answered", Work::answers, 7, false},
      {"failed", Work::throws, std::nullopt, false},
      {"still running", Work::hangs, std::nullopt, true},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    auto log = std::make_shared<ReadLog>();
    std::optional<int> got;
    bool pending = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          SideRead<int> read(co_await asio::this_coro::executor, read_that(c.work, log));
          // Give the read its turn first: an answer or a failure is in by then.
          asio::steady_timer beat(co_await asio::this_coro::executor, 20ms);
          co_await beat.async_wait(asio::use_awaitable);
          got = read.take_if_ready();
          pending = read.pending();
        },
        asio::detached);
    io.run_for(10s);
    EXPECT_TRUE(io.stopped()) << c.name;
    EXPECT_EQ(got, c.value) << c.name;
    EXPECT_EQ(pending, c.still_pending) << c.name;
  }
}

TEST(SideRead, AReadStillRunningWhenItsHolderGoesIsCancelled) {
  asio::io_context io;
  auto log = std::make_shared<ReadLog>();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        SideRead<int> read(co_await asio::this_coro::executor, read_that(Work::hangs, log));
        // The turn ends here without waiting for it.
        co_return;
      },
      asio::detached);
  io.run_for(10s);
  EXPECT_TRUE(io.stopped());
  EXPECT_TRUE(log->cancelled);
  EXPECT_FALSE(log->finished);
}

}  // namespace
}  // namespace sivo::chat
