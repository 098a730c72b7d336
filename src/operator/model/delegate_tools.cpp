#include "operator/model/delegate_tools.h"

#include <fmt/format.h>

#include "core/text.h"
#include "lanes/lane_runtime_state.h"
#include "operator/run/delegation.h"
#include "operator/run/run_context.h"
#include "server/app_state.h"

namespace sivo::operator_ {

using nlohmann::json;

boost::asio::awaitable<std::string> run_delegate_parallel_tool(server::AppState& state,
                                                               std::shared_ptr<RunContext> run, json args) {
  std::vector<DelegatedChildSpec> children;
  const bool writes = args.is_object() && args.contains("writes") && args["writes"].is_boolean() &&
                      args["writes"].get<bool>();
  if (args.is_object() && args.contains("tasks") && args["tasks"].is_array()) {
    for (const auto& task : args["tasks"]) {
      if (!task.is_string()) continue;
      children.push_back({.id = fmt::format("branch-{}", children.size() + 1),
                          .role = "operator",
                          .task = task.get<std::string>(),
                          .writes = writes});
    }
  }
  if (children.size() < 2)
    co_return "[delegate_parallel] VALIDATION FAILED: `tasks` needs two or more task texts; a single task is "
              "delegate_sub_operator.";
  DelegationInputs inputs;
  inputs.at_a_time = children.size();
  const std::filesystem::path folder = run->worktree ? run->worktree->folder : run->project_folder;
  if (!folder.empty()) inputs.working_folder = folder.string();
  inputs.llama_port = state.lanes ? state.lanes->ports.operator_lane : 0;
  inputs.server_port = state.port;
  // Awaited results are named: g++ 12 may destroy a temporary of a co_await expression twice.
  boost::asio::awaitable<std::vector<DelegatedChildResult>> branches =
      run_delegated_children(state, run, std::move(children), std::move(inputs));
  const std::vector<DelegatedChildResult> results = co_await std::move(branches);
  size_t done = 0;
  std::string lines;
  for (const auto& r : results) {
    done += r.status == "done" ? 1 : 0;
    lines += fmt::format("\n[{}] status={} {}", r.id, r.status, r.report);
  }
  co_return fmt::format("[delegate_parallel] {} branch(es), {} done:{}", results.size(), done, lines);
}

}  // namespace sivo::operator_
