// Running a blocking step of a route handler (a loopback probe of a lane, a file read) on the
// runtime's blocking pool, so the io thread that runs the handler goes on serving other requests.
#pragma once

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <type_traits>

#include "core/log.h"
#include "http/blocking_pool.h"
#include "server/app_state.h"

namespace sivo::api::models {

// fn() on the state's blocking pool, or inline where the state is served without a runtime (some
// tests); a step that throws is logged and gives `fallback`.
template <class F, class R = std::decay_t<std::invoke_result_t<F&>>>
boost::asio::awaitable<R> off_io(server::AppState& state, F fn, R fallback) {
  try {
    if (http::BlockingPool* pool = state.blocking_pool.load())
      co_return co_await http::run_blocking(*pool, fn);
    co_return fn();
  } catch (const std::exception& e) {
    log::err(fmt::format("[Sivo] blocking step of a model route failed: {}", e.what()));
  }
  co_return fallback;
}

}  // namespace sivo::api::models
