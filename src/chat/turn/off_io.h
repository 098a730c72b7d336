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

// Where a services record runs its blocking steps: on the blocking pool of the node it serves, or
// inline when it serves none (tests).
struct BlockingSteps {
  server::AppState* node = nullptr;
};
inline BlockingSteps off_io_runner(server::AppState* state) { return BlockingSteps{state}; }

// Runs one blocking step where a services record's `off_io` member says.
template <class Services>
boost::asio::awaitable<void> run_step_off_io(const Services& services, std::function<void()> job) {
  std::function<bool()> step = [job = std::move(job)] {
    job();
    return true;
  };
  (void)co_await off_io(services.off_io.node, std::move(step));
}

}  // namespace sivo::chat
