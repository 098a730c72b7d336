#include "server/task_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <thread>

#include "http/runtime.h"

namespace sivo::server {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Polls `done` in real time: the tasks run on the runtime's threads.
template <class F>
bool runner_wait_for(F done, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

struct RunnerFixture : ::testing::Test {
  void SetUp() override {
    http::RuntimeOptions options;
    options.panic_reporter = [this](std::string_view thread, std::string_view message) {
      std::lock_guard lock(panic_mutex);
      panics.emplace_back(std::string(thread) + "|" + std::string(message));
    };
    auto created = http::Runtime::create(std::move(options));
    ASSERT_TRUE(created.has_value());
    runtime = std::move(*created);
  }
  void TearDown() override {
    runner.cancel_and_join(2s);
    runtime.reset();
  }

  TaskState state_of(const std::string& name) {
    for (const auto& s : runner.statuses())
      if (s.name == name) return s.state;
    ADD_FAILURE() << "no task " << name;
    return TaskState::running;
  }
  bool start(std::string name, TaskBody body, Clock& clock) {
    return runner.start(*runtime, clock, nullptr,
                        BackgroundTask{std::move(name), 7, TaskStage::after_listening, std::move(body)});
  }

  std::unique_ptr<http::Runtime> runtime;
  TaskRunner runner;
  ManualClock manual;
  std::mutex panic_mutex;
  std::vector<std::string> panics;
};

asio::awaitable<void> sleep_once(std::shared_ptr<AppState>, TaskScope& scope, Clock::Duration d,
                                 std::atomic<int>* outcome) {
  const bool slept = co_await scope.sleep(d);
  outcome->store(slept ? 1 : 2);
}

TEST_F(RunnerFixture, SleepsOnTheInjectedClockAndEndsWhenItsTimeHasPassed) {
  std::atomic<int> outcome{0};
  ASSERT_TRUE(start(
      "sleeper",
      [&](std::shared_ptr<AppState> s, TaskScope& scope) {
        return sleep_once(std::move(s), scope, 60s, &outcome);
      },
      manual));
  ASSERT_TRUE(runner_wait_for([&] { return runner.scope("sleeper")->sleeping(); }));
  EXPECT_FALSE(runner_wait_for([&] { return outcome.load() != 0; }, 100ms)) << "woke before the clock moved";
  manual.advance(59s);
  EXPECT_FALSE(runner_wait_for([&] { return outcome.load() != 0; }, 50ms));
  manual.advance(1s);
  ASSERT_TRUE(runner_wait_for([&] { return state_of("sleeper") == TaskState::finished; }));
  EXPECT_EQ(outcome.load(), 1);
  const auto statuses = runner.statuses();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].owner, 7);
}

TEST_F(RunnerFixture, WakeEndsASleepEarlyAndCancelEndsItWithFalse) {
  std::atomic<int> woken{0}, cancelled{0};
  ASSERT_TRUE(start(
      "woken",
      [&](std::shared_ptr<AppState> s, TaskScope& scope) {
        return sleep_once(std::move(s), scope, 1h, &woken);
      },
      SystemClock::instance()));
  ASSERT_TRUE(start(
      "cancelled",
      [&](std::shared_ptr<AppState> s, TaskScope& scope) {
        return sleep_once(std::move(s), scope, 1h, &cancelled);
      },
      SystemClock::instance()));
  runner.scope("woken")->wake();
  // The task records its wake before it ends: wait for its end too, or the cancel below races it.
  ASSERT_TRUE(runner_wait_for([&] { return woken.load() != 0 && state_of("woken") == TaskState::finished; }));
  EXPECT_EQ(woken.load(), 1);
  EXPECT_EQ(cancelled.load(), 0);

  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(runner.cancel_and_join(5s).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "a cancelled sleep held the join";
  EXPECT_EQ(cancelled.load(), 2);
  EXPECT_EQ(state_of("woken"), TaskState::finished);
  EXPECT_EQ(state_of("cancelled"), TaskState::cancelled);
}

asio::awaitable<void> tick_recorder(TaskScope& scope, ManualClock& clock, std::vector<int64_t>* ticks,
                                    std::mutex* mutex, std::atomic<bool>* ready) {
  const auto origin = clock.steady_now();
  std::function<asio::awaitable<void>()> round = [&]() -> asio::awaitable<void> {
    const auto at = std::chrono::duration_cast<std::chrono::seconds>(clock.steady_now() - origin).count();
    size_t n = 0;
    {
      std::lock_guard lock(*mutex);
      ticks->push_back(at);
      n = ticks->size();
    }
    // The first round overruns two tick times.
    if (n == 1) clock.advance(25s);
    co_return;
  };
  ready->store(true);
  co_await scope.every(10s, 10s, round);
}

TEST_F(RunnerFixture, PeriodicRoundsSkipTheTicksALongRoundMissed) {
  std::vector<int64_t> ticks;
  std::mutex mutex;
  std::atomic<bool> ready{false};
  ASSERT_TRUE(start(
      "ticker",
      [&](std::shared_ptr<AppState>, TaskScope& scope) {
        return tick_recorder(scope, manual, &ticks, &mutex, &ready);
      },
      manual));
  // The grid starts when the task reads the clock, which it has done once it sleeps towards the
  // first tick: advancing before that would move the grid along with the clock.
  ASSERT_TRUE(runner_wait_for([&] { return ready.load(); }));
  ASSERT_TRUE(runner_wait_for([&] { return runner.scope("ticker")->sleeping(); }));
  const auto count = [&] {
    std::lock_guard lock(mutex);
    return ticks.size();
  };
  manual.advance(10s);  // t=10: first round, which runs until t=35
  ASSERT_TRUE(runner_wait_for([&] { return count() == 1; }));
  ASSERT_TRUE(runner_wait_for([&] { return runner.scope("ticker")->sleeping(); }));
  // The ticks at 20 and 30 were missed: nothing runs before 40.
  EXPECT_FALSE(runner_wait_for([&] { return count() > 1; }, 50ms));
  manual.advance(4s);  // t=39
  EXPECT_FALSE(runner_wait_for([&] { return count() > 1; }, 50ms));
  manual.advance(1s);  // t=40
  ASSERT_TRUE(runner_wait_for([&] { return count() == 2; }));
  ASSERT_TRUE(runner_wait_for([&] { return runner.scope("ticker")->sleeping(); }));
  manual.advance(10s);  // t=50
  ASSERT_TRUE(runner_wait_for([&] { return count() == 3; }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(ticks, (std::vector<int64_t>{10, 40, 50}));
}

asio::awaitable<void> throw_after_start(std::shared_ptr<AppState>, TaskScope&) {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  throw std::runtime_error("disk on fire");
}

TEST_F(RunnerFixture, AnEscapingExceptionIsAPanicNamingTheTaskAndOthersRunOn) {
  std::atomic<int> outcome{0};
  ASSERT_TRUE(start(
      "steady",
      [&](std::shared_ptr<AppState> s, TaskScope& scope) {
        return sleep_once(std::move(s), scope, 10s, &outcome);
      },
      manual));
  ASSERT_TRUE(start("boom", throw_after_start, manual));
  ASSERT_TRUE(runner_wait_for([&] { return state_of("boom") == TaskState::panicked; }));
  {
    std::lock_guard lock(panic_mutex);
    ASSERT_EQ(panics.size(), 1u);
    EXPECT_NE(panics[0].find("task boom: "), std::string::npos) << panics[0];
    EXPECT_NE(panics[0].find("disk on fire"), std::string::npos) << panics[0];
  }
  for (const auto& s : runner.statuses())
    if (s.name == "boom") {
      EXPECT_NE(s.panic.find("disk on fire"), std::string::npos);
    }
  // Never restarted, and the other task carries on to its end.
  ASSERT_TRUE(runner_wait_for([&] { return runner.scope("steady")->sleeping(); }));
  manual.advance(10s);
  ASSERT_TRUE(runner_wait_for([&] { return state_of("steady") == TaskState::finished; }));
  EXPECT_EQ(state_of("boom"), TaskState::panicked);
  EXPECT_EQ(runner.statuses().size(), 2u);
}

TEST_F(RunnerFixture, ATaskStartsOnceAndNothingStartsAfterTheJoin) {
  std::atomic<int> calls{0};
  auto body = [&](std::shared_ptr<AppState>, TaskScope&) -> asio::awaitable<void> {
    calls.fetch_add(1);
    co_return;
  };
  EXPECT_TRUE(start("once", body, manual));
  EXPECT_FALSE(start("once", body, manual));
  ASSERT_TRUE(runner_wait_for([&] { return state_of("once") == TaskState::finished; }));
  EXPECT_FALSE(start("once", body, manual)) << "a finished task was started again";
  runner.cancel_and_join(1s);
  EXPECT_FALSE(start("late", body, manual));
  EXPECT_EQ(calls.load(), 1);
}

asio::awaitable<void> ignore_cancel(std::shared_ptr<AppState>, TaskScope&, std::atomic<bool>* release) {
  // Blocks its strand the way a stuck call would, paying no attention to the cancel signal.
  while (!release->load()) std::this_thread::sleep_for(1ms);
  co_return;
}

TEST_F(RunnerFixture, TheJoinIsBoundedAndNamesTheTasksStillRunning) {
  std::atomic<bool> release{false};
  ASSERT_TRUE(start(
      "stuck",
      [&](std::shared_ptr<AppState> s, TaskScope& scope) {
        return ignore_cancel(std::move(s), scope, &release);
      },
      manual));
  const auto started = std::chrono::steady_clock::now();
  const auto left = runner.cancel_and_join(200ms);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_EQ(left, std::vector<std::string>{"stuck"});
  release.store(true);
  ASSERT_TRUE(runner_wait_for([&] { return state_of("stuck") != TaskState::running; }));
}

}  // namespace
}  // namespace sivo::server
