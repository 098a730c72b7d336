#include "operator/model/delegate_tools.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/text.h"
#include "lanes/lane_runtime_state.h"
#include "operator/run/delegation.h"
#include "operator/run/fan_out.h"
#include "operator/run/operator_services.h"
#include "operator/run/run_context.h"
#include "server/app_state.h"

namespace sivo::operator_ {

using nlohmann::json;

namespace {

// The calling run's folder (its workspace when it has one) and the node's ports.
DelegationInputs delegation_inputs(const lanes::LaneRuntimeState* lanes, uint16_t server_port,
                                   const RunContext& run) {
  DelegationInputs inputs;
  const std::filesystem::path folder = run.worktree ? run.worktree->folder : run.project_folder;
  if (!folder.empty()) inputs.working_folder = folder.string();
  inputs.llama_port = lanes ? lanes->ports.operator_lane : 0;
  inputs.server_port = server_port;
  return inputs;
}

}  // namespace

boost::asio::awaitable<std::string> run_delegate_parallel_tool(server::AppState& state,
                                                               std::shared_ptr<RunContext> run, json args) {
  // Two or more different tasks: trimmed, blanks dropped, later repeats (in any letter case) too.
  std::vector<std::string> tasks;
  std::vector<std::string> seen;
  if (args.is_object() && args.contains("tasks") && args["tasks"].is_array()) {
    for (const auto& task : args["tasks"]) {
      if (!task.is_string()) continue;
      std::string trimmed(text::trim(task.get<std::string>()));
      if (trimmed.empty()) continue;
      std::string key = text::ascii_lower(trimmed);
      if (std::ranges::find(seen, key) != seen.end()) continue;
      seen.push_back(std::move(key));
      tasks.push_back(std::move(trimmed));
    }
  }
  if (tasks.size() < 2)
    co_return "REFUSED: delegate_parallel needs at least two DIFFERENT tasks. One task is a plain "
              "delegate_sub_operator.";
  const bool writes = args.contains("writes") && args["writes"].is_boolean() && args["writes"].get<bool>();
  std::vector<DelegatedChildSpec> children;
  for (const auto& task : tasks)
    children.push_back({.id = fmt::format("branch-{}", children.size() + 1),
                        .role = "operator",
                        .task = task,
                        .writes = writes});
  DelegationInputs inputs = delegation_inputs(state.lanes.get(), state.port, *run);
  // The tab is the calling run's, whichever scope of it (one tool call of the kernel) asks.
  inputs.operator_tab_id = owning_run(*run).operator_tab_id;
  // The branches take the device's worker slots: no more of them run at once than it can hold.
  boost::asio::awaitable<uint32_t> counting = current_worker_slots(operator_services(state));
  inputs.at_a_time = co_await std::move(counting);
  // Awaited results are named: g++ 12 may destroy a temporary of a co_await expression twice.
  boost::asio::awaitable<std::vector<DelegatedChildResult>> branches =
      run_delegated_children(state, run, std::move(children), std::move(inputs));
  const std::vector<DelegatedChildResult> results = co_await std::move(branches);
  // The calling model is asked to merge the branches' results.
  std::string goal;
  for (const auto& task : tasks) goal += (goal.empty() ? "" : " / ") + task;
  std::string prompt = build_branch_synthesis_prompt(goal, results);
  const auto failed = std::ranges::count_if(results, [](const auto& r) { return r.status == "error"; });
  if (failed > 0)
    prompt += fmt::format("\n\n{} of {} branches failed. Do not present their part as done.", failed,
                          results.size());
  co_return prompt;
}

boost::asio::awaitable<std::string> run_delegate_sub_operator_tool(server::AppState& state,
                                                                   std::shared_ptr<RunContext> run,
                                                                   json args) {
  std::string task;
  if (args.is_object() && args.contains("task") && args["task"].is_string()) task = args["task"];
  boost::asio::awaitable<std::variant<SubOperatorOutcome, std::string>> running =
      run_sub_operator(state, run, std::move(task), delegation_inputs(state.lanes.get(), state.port, *run));
  const std::variant<SubOperatorOutcome, std::string> outcome = co_await std::move(running);
  if (const auto* refusal = std::get_if<std::string>(&outcome)) co_return *refusal;
  co_return sub_operator_result_line(std::get<SubOperatorOutcome>(outcome));
}

}  // namespace sivo::operator_
