// A route's JSON answer worked out on the node's blocking pool, for work that reads or writes the
// database or the disk.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <utility>

#include "api/common/json_answer.h"
#include "api/common/stored_size.h"
#include "http/message.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::api::common {

// Runs `work` (which returns the answer's JSON) on the state's blocking pool and answers that JSON
// with status 200.
template <class Work>
boost::asio::awaitable<http::Response> answer_from_pool(server::AppState& state, Work work) {
  auto running = server::run_blocking_work(state, std::move(work));
  const nlohmann::json out = co_await std::move(running);
  co_return json_answer(out);
}

// The same, answered with bounded_answer: 409 or 413 when the work met a record bound.
template <class Work>
boost::asio::awaitable<http::Response> bounded_answer_from_pool(server::AppState& state, Work work) {
  auto running = server::run_blocking_work(state, std::move(work));
  const nlohmann::json out = co_await std::move(running);
  co_return bounded_answer(out);
}

}  // namespace sivo::api::common
