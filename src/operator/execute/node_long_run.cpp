#include "operator/execute/node_long_run.h"

#include "core/time.h"
#include "core/private_temp.h"
#include "lanes/lane_runtime_state.h"
#include "operator/kernel/chat_context_mode.h"
#include "operator/model/app_operator_call.h"
#include "operator/run/operator_services.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::operator_::execute {

using nlohmann::json;

bool broker_asks_run_to_yield(const WorkBroker& broker, const RunContext& run) {
  uint64_t ticket = run.broker_ticket.load();
  for (const RunContext* up = run.parent.get(); ticket == 0 && up != nullptr; up = up->parent.get())
    ticket = up->broker_ticket.load();
  return broker.should_yield(ticket);
}

kernel::CompactionBudgetSource lane_compaction_source(const OperatorState& op,
                                                      const lanes::LaneRuntimeState* lanes,
                                                      uint16_t lane_port) {
  // The chat's context mode, as its last operator dispatch named it, with the lane's own window.
  kernel::CompactionBudgetSource source = kernel::chat_context_mode_value(op.context_mode);
  if (lanes != nullptr && lane_port != 0)
    source.lane_context_length = lanes->lane_windows.lookup(lane_port).value_or(0);
  return source;
}

NodeExecutePorts::NodeExecutePorts(server::AppState& state, std::shared_ptr<RunContext> run)
    : state_(state),
      run_(std::move(run)),
      services_(operator_services(state)),
      edit_checks_(node_edit_checks(services_, run_)) {
  env = services_->env;
  database = state.database.get();
}

void NodeExecutePorts::add_long_run(uint16_t lane_port) { long_run_lane_ = lane_port; }

boost::asio::awaitable<Result<json>> NodeExecutePorts::call_model(json body) {
  if (!services_->calls) co_return fail("the operator's model call is not installed");
  co_return co_await services_->calls->call_model(run_, std::move(body));
}

boost::asio::awaitable<Result<json>> NodeExecutePorts::narrate_calls(json body) {
  return call_model(std::move(body));
}

boost::asio::awaitable<Result<json>> NodeExecutePorts::step_back(json body) { return call_model(std::move(body)); }

boost::asio::awaitable<std::string> NodeExecutePorts::execute_tool(std::string tool, json args, std::string role) {
  // The call is a named local: an aggregate made inside the awaited expression is destroyed twice
  // by this compiler's coroutine lowering.
  ToolCall call{std::move(tool), std::move(args)};
  co_return co_await await_operator_tool_call(state_, ProcessEnv::instance(), SystemClock::instance(), run_,
                                              std::move(call), std::move(role));
}

boost::asio::awaitable<ToolCallResult> NodeExecutePorts::execute_tool_call(std::string tool, json args,
                                                                           std::string role) {
  ToolCall call{std::move(tool), std::move(args)};
  co_return co_await await_operator_tool_call_result(state_, ProcessEnv::instance(), SystemClock::instance(),
                                                     run_, std::move(call), std::move(role));
}

bool NodeExecutePorts::has_remember() const { return static_cast<bool>(services_->stores); }

void NodeExecutePorts::remember(std::string category, std::string line) {
  if (services_->stores)
    services_->stores->store_learning(services_->node, run_->account_id, std::move(category), std::move(line));
}

bool NodeExecutePorts::should_yield() {
  return long_run_lane_ && services_->node.runs != nullptr &&
         broker_asks_run_to_yield(services_->node.runs->broker, *run_);
}

kernel::CompactionBudgetSource NodeExecutePorts::compaction_source() {
  if (!long_run_lane_) return {};
  return lane_compaction_source(operator_state(state_), services_->node.lanes, *long_run_lane_);
}

std::vector<std::string> NodeExecutePorts::take_inbox() {
  if (!long_run_lane_ || !services_->stores) return {};
  return services_->stores->take_inbox(services_->node, *run_);
}

boost::asio::awaitable<void> NodeExecutePorts::run_blocking(std::function<void()> work) {
  if (!long_run_lane_) {
    work();
    co_return;
  }
  auto running = run_blocking_work(services_->node, std::move(work));
  co_await std::move(running);
}

std::shared_ptr<NodeExecutePorts> node_execute_ports(server::AppState& state, std::shared_ptr<RunContext> run) {
  return std::make_shared<NodeExecutePorts>(state, std::move(run));
}

void add_node_long_run_ports(server::AppState& state, NodeExecutePorts& ports, uint16_t lane_port,
                             ExecuteInputs& inputs) {
  ports.add_long_run(lane_port);
  ports.shown_intents = &operator_state(state).intent_sentences;
  const std::shared_ptr<OperatorServices> services = operator_services(state);
  if (!services->data_dir.empty())
    if (auto root = ensure_private_temp_root(services->data_dir)) inputs.patch_root = *root;
}

}  // namespace sivo::operator_::execute
