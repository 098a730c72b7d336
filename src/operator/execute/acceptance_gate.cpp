#include "operator/execute/acceptance_gate.h"

#include <fmt/format.h>

namespace sivo::operator_::execute {

boost::asio::awaitable<std::optional<AcceptanceRefusal>> hold_acceptance_gate(
    db::Database& db, AcceptanceInputs in, bool verified, bool verification_unavailable, uint32_t& refusals,
    PhaseModel& model_call) {
  if (!verified || verification_unavailable || refusals >= kMaxAcceptanceRefusals) co_return std::nullopt;
  const std::string hash = in.hash;
  if (count_goal_tasks(db, hash).second <= 0) co_return std::nullopt;
  std::optional<std::string> refused = co_await review_acceptance(db, std::move(in), model_call);
  if (!refused) co_return std::nullopt;
  if (refusals < UINT32_MAX) ++refusals;
  const auto [open, total] = count_goal_tasks(db, hash);
  co_return AcceptanceRefusal{
      .message = std::move(*refused),
      .label = fmt::format("Acceptance gate: {}/{} subgoals still open — continuing.", open, total)};
}

}  // namespace sivo::operator_::execute
