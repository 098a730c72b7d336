// Running a request's blocking work (SQLite reads and writes, password hashing) away from the io
// threads: on the runtime's blocking pool that the state holds, or inline where a state is served
// without a runtime.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <type_traits>
#include <utility>

#include "http/blocking_pool.h"

namespace sivo::server {

struct AppState;

// The state's slot of the runtime's blocking pool (empty until serving starts, or always for a
// state served without a runtime).
const std::atomic<http::BlockingPool*>& blocking_pool_of(const AppState& state);

// co_await run_blocking_work(pool, fn): fn() on the pool in the slot, resuming with its result, or
// fn() inline when the slot is empty; an exception thrown by fn is rethrown here. fn must not touch
// what the awaiting coroutine changes meanwhile (nothing: the coroutine waits).
template <class F>
auto run_blocking_work(const std::atomic<http::BlockingPool*>& pool_slot, F fn)
    -> boost::asio::awaitable<std::decay_t<std::invoke_result_t<F&>>> {
  if (http::BlockingPool* pool = pool_slot.load())
    co_return co_await http::run_blocking(*pool, std::move(fn));
  co_return fn();
}

// co_await run_blocking_work(state, fn): the same on the state's blocking pool.
template <class F>
auto run_blocking_work(const AppState& state, F fn)
    -> boost::asio::awaitable<std::decay_t<std::invoke_result_t<F&>>> {
  return run_blocking_work(blocking_pool_of(state), std::move(fn));
}

}  // namespace sivo::server
