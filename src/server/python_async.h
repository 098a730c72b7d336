// run_python_async: the one Python runner (core/python_runner.h) awaited from a coroutine; the
// child runs on the blocking pool (inline for a state served without a runtime). `env` names the
// interpreter (`SIVO_PYTHON`, PATH); the caller's awaiting keeps it alive for the run.
#pragma once

#include <string>
#include <vector>

#include "core/python_runner.h"
#include "server/blocking_work.h"

namespace sivo::server {

inline boost::asio::awaitable<PythonRunOutcome> run_python_async(
    const std::atomic<http::BlockingPool*>& pool_slot, std::vector<std::string> args,
    PythonRunOptions options = {}, const Env& env = ProcessEnv::instance()) {
  auto work = [args = std::move(args), options = std::move(options), &env]() {
    return run_python_process(args, options, env);
  };
  co_return co_await run_blocking_work(pool_slot, std::move(work));
}

}  // namespace sivo::server
