// Running one blocking step of a chat turn (a SQLite call, a blocking HTTP read, a provider call)
// on the runtime's blocking pool, so the io thread goes on serving; inline where the state is
// served without a runtime (tests).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <type_traits>
#include <utility>

#include "server/blocking_work.h"

namespace sivo::chat {

// The job is held in a named std::function before it is awaited: g++ 12 may destroy a temporary
// of a co_await expression twice.
template <class R>
boost::asio::awaitable<R> off_io(server::AppState* state, std::function<R()> job) {
  if (state == nullptr) co_return job();
  co_return co_await server::run_blocking_work(*state, std::move(job));
}

// A void step run as off_io runs it, in the form the services records' `off_io` members take.
using OffIoRunner = std::function<boost::asio::awaitable<void>(std::function<void()>)>;
inline OffIoRunner off_io_runner(server::AppState* state) {
  return [state](std::function<void()> job) -> boost::asio::awaitable<void> {
    std::function<bool()> step = [job = std::move(job)] {
      job();
      return true;
    };
    (void)co_await off_io(state, std::move(step));
  };
}

// Runs one blocking step through a services record's own `off_io` member (tests leave it empty and
// the step runs inline).
template <class Services>
boost::asio::awaitable<void> run_step_off_io(const Services& services, std::function<void()> job) {
  if (services.off_io) {
    co_await services.off_io(std::move(job));
  } else {
    job();
  }
}

}  // namespace sivo::chat
