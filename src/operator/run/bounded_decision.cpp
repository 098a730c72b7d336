#include "operator/run/bounded_decision.h"

#include <algorithm>
#include <functional>
#include <optional>

#include "core/finish_within.h"

namespace sivo::operator_ {

boost::asio::awaitable<Result<std::string>> ask_decision_within(const OperatorServices& services,
                                                                LaneDecisionAsk ask,
                                                                std::chrono::milliseconds window) {
  const auto ms = static_cast<uint64_t>(std::max<int64_t>(window.count(), 0));
  ask.time_limit_secs = std::max<uint64_t>(1, (ms + 999) / 1000);
  std::function<boost::asio::awaitable<Result<std::string>>()> call =
      [lane = services.decisions, ask = std::move(ask)]() { return lane->ask_decision(ask); };
  auto bounded = finish_within(std::move(call), window, LateWork::cancel);
  std::optional<Result<std::string>> within = co_await std::move(bounded);
  if (!within) co_return fail("timed out");
  co_return std::move(*within);
}

}  // namespace sivo::operator_
