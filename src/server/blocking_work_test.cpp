#include "server/blocking_work.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "core/testing/installed.h"
#include "server/python_async.h"
#include "server/testing/server_fixtures.h"

namespace sivo::server {
namespace {

TEST(BlockingWork, RunsOnThePoolWhenTheStateHasOne) {
  auto state = testing::make_state(nullptr);
  const std::thread::id here = std::this_thread::get_id();
  auto where = [&state]() -> boost::asio::awaitable<std::thread::id> {
    co_return co_await run_blocking_work(*state, [] { return std::this_thread::get_id(); });
  };

  // Served without a runtime: the work runs where the handler runs.
  EXPECT_EQ(sivo::testing::run_awaitable(where()), here);

  http::BlockingPool pool("sivo-test-block", 1 << 20, 1, {});
  state->blocking_pool = &pool;
  EXPECT_NE(sivo::testing::run_awaitable(where()), here);
  EXPECT_EQ(pool.thread_count(), 1u);

  auto failing = [&state]() -> boost::asio::awaitable<int> {
    co_return co_await run_blocking_work(*state, []() -> int { throw std::runtime_error("disk gone"); });
  };
  EXPECT_THROW(sivo::testing::run_awaitable(failing()), std::runtime_error)
      << "the work's exception reaches the handler";
  state->blocking_pool = nullptr;
}

TEST(BlockingWork, PythonRunsOnThePoolAndReportsItsOutput) {
  SIVO_SKIP_UNLESS_INSTALLED(is_python_on_path()) << "no python3";
  http::BlockingPool pool("sivo-test-py", 1 << 20, 1, {});
  std::atomic<http::BlockingPool*> slot{&pool};
  auto run = [&slot]() -> boost::asio::awaitable<PythonRunOutcome> {
    std::vector<std::string> args{"-c", "import sys; print(sys.stdin.read().upper())"};
    PythonRunOptions options;
    options.stdin_text = "hi";
    co_return co_await run_python_async(slot, std::move(args), std::move(options));
  };
  const PythonRunOutcome outcome = sivo::testing::run_awaitable(run());
  ASSERT_TRUE(std::holds_alternative<PythonRunOutput>(outcome)) << describe_python_run_error(outcome);
  EXPECT_EQ(std::get<PythonRunOutput>(outcome).stdout_text, "HI\n");
  EXPECT_EQ(pool.thread_count(), 1u);
}

}  // namespace
}  // namespace sivo::server
