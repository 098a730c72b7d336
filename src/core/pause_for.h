// A coroutine's wait on its own executor's steady timer. The wait ends early with an exception when
// the awaiting coroutine is cancelled, so a cancelled caller does not sleep out the rest of it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace sivo {

inline boost::asio::awaitable<void> pause_for(std::chrono::steady_clock::duration delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace sivo
