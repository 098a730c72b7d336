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

namespace sivo::operator_::testing {

struct SlowDecision {
  std::chrono::milliseconds answers_after;
  std::string answer;
  LaneDecisionAsk seen;
  bool cancelled = false;

  // The decision entry; `this` must outlive every call.
  auto entry() {
    return [this](server::AppState&, LaneDecisionAsk ask) -> boost::asio::awaitable<Result<std::string>> {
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
};

}  // namespace sivo::operator_::testing
