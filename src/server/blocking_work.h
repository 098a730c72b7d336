// Running a request's blocking work (SQLite reads and writes, password hashing) away from the io
// threads: on the runtime's blocking pool that the state holds, or inline where a state is served
// without a runtime.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <type_traits>
#include <utility>

#include "http/blocking_pool.h"
#include "server/app_state.h"

namespace sivo::server {

// co_await run_blocking_work(state, fn): fn() on the blocking pool, resuming with its result; an
// exception thrown by fn is rethrown here. fn must not touch what the awaiting coroutine changes
// meanwhile (nothing: the coroutine waits).
template <class F>
auto run_blocking_work(AppState& state, F fn)
    -> boost::asio::awaitable<std::decay_t<std::invoke_result_t<F&>>> {
  if (http::BlockingPool* pool = state.blocking_pool.load())
    co_return co_await http::run_blocking(*pool, std::move(fn));
  co_return fn();
}

}  // namespace sivo::server
