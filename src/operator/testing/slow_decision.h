// A stand-in for the services' decision entry that answers after a delay of the test's choosing,
// for the bounded preparatory questions of a run: a delay of an hour stands for a lane that never
// answers. It notes the last ask it was given and whether its wait was cancelled before it answered.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "core/result.h"
#include "operator/run/operator_services.h"
#include "operator/testing/scripted_services.h"

namespace sivo::operator_::testing {

// The two sides of a window: a lane that would answer only after an hour, and one that answers at once.
struct WindowCase {
  const char* name;
  std::chrono::milliseconds answers_after;
  bool timed_out;
};
inline const WindowCase kWindowCases[] = {{"hangs", std::chrono::hours(1), true},
                                          {"answers in time", std::chrono::milliseconds(1), false}};

struct SlowDecision {
  std::chrono::milliseconds answers_after;
  std::string answer;
  LaneDecisionAsk seen;
  bool cancelled = false;

  // The decision entry; `this` must outlive every call.
  auto entry() {
    return [this](LaneDecisionAsk ask) -> boost::asio::awaitable<Result<std::string>> {
      seen = std::move(ask);
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, answers_after);
      auto [error] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (error) {
        cancelled = true;
        co_return fail("cancelled");
      }
      co_return answer;
    };
  }

  // Makes this the services' decision lane, with `env` as their settings.
  void install(OperatorServices& services, const Env& env) {
    services.env = &env;
    auto lane = std::make_shared<ScriptedDecisionLane>();
    lane->ask = entry();
    services.decisions = std::move(lane);
  }
};

}  // namespace sivo::operator_::testing
