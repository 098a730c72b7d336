// Running a blocking step of a route handler (a loopback probe of a lane, a file read) on the
// runtime's blocking pool, so the io thread that runs the handler goes on serving other requests.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <exception>
#include <type_traits>

#include "core/log.h"
#include "http/blocking_pool.h"

namespace sivo::api::models {

// fn() on the blocking pool in the slot, or inline where the node is served without a runtime (some
// tests); a step that throws is logged and gives `fallback`.
template <class F, class R = std::decay_t<std::invoke_result_t<F&>>>
boost::asio::awaitable<R> off_io(const std::atomic<http::BlockingPool*>& pool_slot, F fn, R fallback) {
  try {
    if (http::BlockingPool* pool = pool_slot.load()) co_return co_await http::run_blocking(*pool, fn);
    co_return fn();
  } catch (const std::exception& e) {
    log::err(fmt::format("[Sivo] blocking step of a model route failed: {}", e.what()));
  }
  co_return fallback;
}

}  // namespace sivo::api::models
