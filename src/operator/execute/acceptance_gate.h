// The acceptance gate of a verified code-task completion: while the task's goal tree has planned
// subgoals, a reviewer model call reads the open ones with the evidence and closes those it finds
// met; any left open refuse the completion. A run is refused this way at most three times, and a
// review that cannot be held lets the completion through.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/result.h"
#include "operator/execute/goal_tree.h"

namespace sivo::db {
class Database;
}

namespace sivo::operator_::execute {

inline constexpr uint32_t kMaxAcceptanceRefusals = 3;

struct AcceptanceRefusal {
  std::string message;  // the NOT DONE text naming the subgoals still open
  std::string label;    // "Acceptance gate: {open}/{total} subgoals still open — continuing."
};

// The review, held only when the change was verified (not merely accepted as unverifiable), the
// task has planned subgoals and fewer than three refusals came before; a refusal raises
// `refusals`. None: the completion goes on.
boost::asio::awaitable<std::optional<AcceptanceRefusal>> hold_acceptance_gate(
    db::Database& db, AcceptanceInputs in, bool verified, bool verification_unavailable, uint32_t& refusals,
    PhaseModel& model_call);

}  // namespace sivo::operator_::execute
