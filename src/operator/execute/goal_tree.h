// A code task's goal tree in the database, keyed by the goal root hash: the objective root, and
// once per task the manager plan that splits the objective into 3 to 6 subgoals with observable
// success conditions. Later runs of the same task find the tree and keep it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/env.h"
#include "core/result.h"
#include "operator/execute/phase_model.h"
#include "operator/run/run_context.h"

namespace sivo::db {
class Database;
}

namespace sivo::operator_::execute {

// (open, total) task nodes of the hash; (0, 0) for a blank hash.
std::pair<int64_t, int64_t> count_goal_tasks(db::Database& db, std::string_view hash);

struct Subgoal {
  std::string title;
  std::string success;
};
struct ManagerPlan {
  std::string objective;
  std::vector<Subgoal> subgoals;
};
// The manager's answer: the JSON object from the first "{" to the last "}" of the text; at most
// the first 6 subgoals, blank titles dropped, the condition under "success_condition", else
// "success", else "check" (the first present; one holding no text gives none). None when nothing
// usable is there.
std::optional<ManagerPlan> read_manager_plan(std::string_view reply_text);

// The start step of a code task: the root made, then (unless SIVO_MANAGER_GOAL_TREE is off, the
// task is small, or the tree already has task nodes) one model call for the manager plan, whose
// answer replaces the root with the planned tree. Never fails the phase.
boost::asio::awaitable<void> build_goal_tree(
    db::Database& db, std::string hash, std::string request, std::string model, const RequestRead& read,
    const Env& env,
    PhaseModel& model_call);

}  // namespace sivo::operator_::execute

namespace sivo::operator_::execute {

struct OpenSubgoal {
  std::string id;
  std::string title;
  std::string check;
};
// The task's open and blocked subgoals by priority, then age.
std::vector<OpenSubgoal> open_subgoals(db::Database& db, std::string_view hash);

// The numbers the reviewer's answer names as satisfied (from its first "{" to its last "}": the
// "satisfied" array, numbers or number texts); empty when the answer has none.
std::vector<uint64_t> read_acceptance_verdict(std::string_view answer);

struct AcceptanceInputs {
  std::string hash;
  std::string request;
  std::string model;
  std::vector<std::string> written;
  std::string summary;
};
// The acceptance review of a completion: the open subgoals and the evidence go to the model; the
// ones it finds satisfied are closed (by their own id); nothing when every subgoal is met (or the
// review cannot be held), else the refusal naming the subgoals still open.
boost::asio::awaitable<std::optional<std::string>> review_acceptance(
    db::Database& db, AcceptanceInputs in,
    PhaseModel& model_call);

}  // namespace sivo::operator_::execute
