#include "operator/execute/node_long_run.h"

#include "core/private_temp.h"
#include "lanes/lane_runtime_state.h"
#include "operator/kernel/chat_context_mode.h"
#include "operator/run/operator_services.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::operator_::execute {

bool broker_asks_run_to_yield(server::AppState& state, const RunContext& run) {
  uint64_t ticket = run.broker_ticket.load();
  for (const RunContext* up = run.parent.get(); ticket == 0 && up != nullptr; up = up->parent.get())
    ticket = up->broker_ticket.load();
  return operator_runs(state).broker.should_yield(ticket);
}

kernel::CompactionBudgetSource lane_compaction_source(server::AppState& state, uint16_t lane_port) {
  // The chat's context mode, as its last operator dispatch named it, with the lane's own window.
  kernel::CompactionBudgetSource source = kernel::chat_context_mode_value(operator_state(state).context_mode);
  if (state.lanes && lane_port != 0)
    source.lane_context_length = state.lanes->lane_windows.lookup(lane_port).value_or(0);
  return source;
}

void add_node_long_run_ports(server::AppState& state, const std::shared_ptr<RunContext>& run,
                             uint16_t lane_port, ExecuteInputs& inputs) {
  inputs.ports.should_yield = [&state, run] { return broker_asks_run_to_yield(state, *run); };
  // The intent sentences of calls that came without narration are written by the run's own model.
  if (!inputs.ports.narrate_calls) inputs.ports.narrate_calls = inputs.ports.call_model;
  // A stuck run's step back asks the run's own model too.
  if (!inputs.ports.step_back) inputs.ports.step_back = inputs.ports.call_model;
  inputs.ports.compaction_source = [&state, lane_port] { return lane_compaction_source(state, lane_port); };
  inputs.ports.shown_intents = &operator_state(state).intent_sentences;
  inputs.ports.run_blocking = [&state](std::function<void()> work) -> boost::asio::awaitable<void> {
    auto running = server::run_blocking_work(state, std::move(work));
    co_await std::move(running);
  };
  const std::shared_ptr<OperatorServices> services = operator_services(state);
  // What the progress monitor learns goes to the operator's learning (which redacts each line).
  if (!inputs.ports.remember && services->stores)
    inputs.ports.remember = [&state, services](std::string category, std::string line) {
      services->stores->store_learning(state, std::move(category), std::move(line));
    };
  if (services->stores)
    inputs.ports.take_inbox = [&state, services, run] { return services->stores->take_inbox(state, *run); };
  if (!services->data_dir.empty())
    if (auto root = ensure_private_temp_root(services->data_dir)) inputs.patch_root = *root;
}

}  // namespace sivo::operator_::execute
