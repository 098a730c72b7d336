// The race of a piece of work against its time limit: an answer in time is handed back, a limit
// that ends first gives none (and cancels the work when asked to), and work that throws hands its
// exception to the caller at once instead of holding it for the whole limit.
#include "core/finish_within.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/testing/run_awaitable.h"

namespace sivo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Work that answers `text` after `delay`; `ended` says whether its wait ran out (false when it was
// cancelled before).
std::function<asio::awaitable<std::string>()> answer_after(std::chrono::milliseconds delay, std::string text,
                                                          std::shared_ptr<std::atomic<int>> ended) {
  return [=]() -> asio::awaitable<std::string> {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    ended->store(ec ? 0 : 1);
    co_return text;
  };
}

TEST(FinishWithin, AnAnswerInTimeIsHandedBackAndALateOneIsDroppedOrCancelled) {
  struct Case {
    const char* name;
    std::chrono::milliseconds work;
    LateWork late;
    bool answered;
    int ended;  // what the work's own wait saw by the time the io context ran dry
  };
  const Case cases[] = {{"in time", 10ms, LateWork::cancel, true, 1},
                        {"late, cancelled", 10s, LateWork::cancel, false, 0},
                        {"late, left to run", 300ms, LateWork::let_run, false, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ended = std::make_shared<std::atomic<int>>(-1);
    const auto started = Steady::now();
    std::optional<std::string> got;
    Steady::duration waited{};
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          got = co_await finish_within<std::string>(answer_after(c.work, "the answer", ended), 150ms, c.late);
          waited = Steady::now() - started;
        },
        asio::detached);
    io.run();
    EXPECT_EQ(got.has_value(), c.answered);
    if (c.answered) {
      EXPECT_EQ(*got, "the answer");
    }
    // A late answer never holds the caller past the limit (a generous bound for a loaded machine).
    EXPECT_LT(waited, c.answered ? 5s : 150ms + 5s);
    if (!c.answered) {
      EXPECT_GE(waited, 150ms);
    }
    EXPECT_EQ(ended->load(), c.ended);
  }
}

TEST(FinishWithin, WorkThatThrowsHandsItsExceptionToTheCallerAtOnce) {
  for (const LateWork late : {LateWork::cancel, LateWork::let_run}) {
    SCOPED_TRACE(late == LateWork::cancel ? "cancel" : "let run");
    const auto started = Steady::now();
    auto failing = []() -> asio::awaitable<int> {
      throw std::runtime_error("the lane went away");
      co_return 0;
    };
    try {
      testing::run_awaitable(finish_within<int>(failing, 60s, late));
      ADD_FAILURE() << "the exception was swallowed";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "the lane went away");
    }
    EXPECT_LT(Steady::now() - started, 30s);
  }
}

}  // namespace
}  // namespace sivo
