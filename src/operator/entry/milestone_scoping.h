// Scoping of builds too large for one run. Two routes of the dispatch turn such a request into a
// long-horizon project of the account's autonomy store and end the run with a scoping message
// instead of attempting the build:
// - a whole-project build that is not one interactive page or game is broken by the run's model
//   into 4 to 6 milestones (at most 8 kept; a fixed four-milestone plan when the reply is not a
//   usable list);
// - a broad request on a small model, while build steering is switched off, becomes a fixed
//   five-step checkpoint loop (the capacity guard).
// Neither writes a file or runs a tool. A run whose project could not be saved produced nothing
// and ends "incomplete"; the message still shows the plan.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/run/operator_result.h"
#include "operator/text/request/read.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_ {

struct OperatorServices;
struct Run;

// Whether the run may be scoped at all: a run held to one checkout (a self-fix fixer) changes that
// code, and one file of a per-file build is one file however large its project reads; neither is a
// project of its own.
bool may_be_scoped(std::string_view core_request, bool confined);

// The massive-scope test: a whole-project build (no milestone or slice limits it) that is not an
// interactive page or game.
bool massive_scope_applies(std::string_view core_request, const RequestRead& read);

// What the capacity guard reads of the run.
struct CapacityGuardInputs {
  std::string_view core_request;
  const RequestRead& read;
  std::string_view model;
  bool steering_on = true;  // SIVO_AGENTIC_STEER: on unless "0", "false" or "off"
  const std::vector<std::string>& named_outputs;
  const std::optional<std::vector<std::string>>& page_list;
  std::string_view home;
};

// The request asks for one self-contained file: never when it names more than one output or page.
bool asks_for_single_file(std::string_view core_request, const std::vector<std::string>& named_outputs,
                          const std::optional<std::vector<std::string>>& page_list);

// The capacity guard's test: a small model with steering off, a request that is not one milestone
// of a larger project, not a named Node server project, names no output of its own (unless it aims
// at this program's own source), is too broad, not interactive, not one file and no standalone
// deliverable.
bool capacity_guard_applies(const CapacityGuardInputs& in);

// The model's milestone request for the task, working in `working_dir`.
std::string milestone_prompt(std::string_view task, std::string_view working_dir);

// The phases a milestone list gives: each element with a name (else a title, else a milestone
// text) is a phase, its id its own or "milestone-" and its place, its checks its own or one made
// of its name; the first element active, the rest planned; at most 8. None when the value is no
// array or fewer than two phases come of it.
std::optional<nlohmann::json> milestone_phases_from_json(const nlohmann::json& value);

// The phases of the model's reply: the reply parsed whole, else from its first "[" to its last
// "]", else the fixed four-milestone plan.
nlohmann::json phases_from_milestone_reply(std::string_view reply);

nlohmann::json fixed_milestone_plan();
nlohmann::json capacity_checkpoint_loop();

// The project's id in the store's answer: "project"."id", then (massive scope only)
// "long_horizon"."active_project"."id", then "project_id", then "id".
std::optional<std::string> scoped_project_id(const nlohmann::json& answer, bool massive_scope);

std::string massive_scope_message(const nlohmann::json& phases, const std::optional<std::string>& project_id);
std::string capacity_guard_message(std::string_view model, const std::optional<std::string>& project_id);

// The route at its place in the dispatch: the run's result when one of the two scoped the request,
// none when neither applies.
boost::asio::awaitable<std::optional<OperatorResult>> milestone_scoping_route(
    server::AppState& state, const OperatorServices& services, Run& run);

}  // namespace sivo::operator_
