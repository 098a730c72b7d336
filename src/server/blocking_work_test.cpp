#include "server/blocking_work.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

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

}  // namespace
}  // namespace sivo::server
