// run_python_async: the one Python runner (core/python_runner.h) awaited from a coroutine; the
// child runs on the blocking pool (inline for a state served without a runtime).
#pragma once

#include <string>
#include <vector>

#include "core/python_runner.h"
#include "server/blocking_work.h"

namespace sivo::server {

inline boost::asio::awaitable<PythonRunOutcome> run_python_async(
    const std::atomic<http::BlockingPool*>& pool_slot, std::vector<std::string> args,
    PythonRunOptions options = {}) {
  auto work = [args = std::move(args), options = std::move(options)]() {
    return run_python_process(args, options);
  };
  co_return co_await run_blocking_work(pool_slot, std::move(work));
}

}  // namespace sivo::server
