#include "operator/model/app_operator_call.h"

#include <utility>

#include "db/database.h"
#include "operator/model/app_operator_lanes.h"
#include "operator/model/app_tool_services.h"
#include "operator/model/delegate_tools.h"
#include "operator/model/operator_local_route.h"
#include "operator/model/operator_model_call.h"
#include "operator/model/operator_model_select.h"
#include "operator/model/operator_state.h"
#include "operator/model/traced_model_call.h"
#include "operator/run/node_reach.h"
#include "operator/run/outcome_memory.h"
#include "providers/app_provider_runtime.h"
#include "server/app_state.h"
#include "server/blocking_work.h"
#include "tools/permission_profile.h"
#include "tools/tool_result_text.h"

namespace sivo::operator_ {

using nlohmann::json;

namespace {

// The node's operator model call: the operator's default model chosen at each call, the run's
// cancel and the moment its limits fall due during a turn, the call over the providers and the
// node's local lanes, and every fallback model as a nested traced call.
class NodeModelCall final : public TracedCallPorts, public LocalLanePorts {
 public:
  NodeModelCall(server::AppState& state, const Env& env, Clock& clock, providers::ProviderCallScope scope,
                OperatorLaneServices& lanes, const std::shared_ptr<RunContext>& run)
      : LocalLanePorts(lanes, std::string()),
        lanes_(lanes),
        state_(state),
        env_(env),
        clock_(clock),
        scope_(std::move(scope)),
        runtime_(providers::provider_runtime(state, env)),
        run_(run),
        cancelled_(run ? run_cancel_watch(run) : std::function<bool()>{}) {}

  std::string default_model() override {
    // The whole selection: the operator agent's model and the node's model folders too.
    return node_operator_model(node_reach(state_), scope_, env_,
                               std::filesystem::path(state_.database->path()).parent_path(),
                               run_ ? run_->account_id : kOwnerAccountId);
  }
  bool cancel_requested() override { return cancelled_ && cancelled_(); }
  std::optional<std::chrono::steady_clock::time_point> limits_due() override {
    return model_turn_due(run_.get());
  }

  Result<json> call(const json& request, uint16_t lane_port,
                    const std::shared_ptr<CancelToken>& cancel) override {
    auto pctx = providers::provider_call_context(state_, *runtime_, env_, clock_, scope_);
    // The watch fires the call's token on the run's cancel, which the node's stop raises too, and
    // when the run's limits fall due; the providers and the local lanes both watch it. A nested
    // fallback call puts the outer call's token back after it.
    pctx.cancel = cancel;
    const std::shared_ptr<CancelToken> outer = std::exchange(lanes_.call_cancel, cancel);
    OperatorCallServices services{pctx, operator_state(state_).activity, *state_.database, nullptr, *this};
    Result<json> result = call_operator_model(services, request, lane_port);
    lanes_.call_cancel = outer;
    return result;
  }
  std::optional<Result<json>> call_traced(const json& body, uint16_t lane_port) override {
    return call_model_traced(traced, body, lane_port);
  }

 private:
  OperatorLaneServices& lanes_;
  server::AppState& state_;
  const Env& env_;
  Clock& clock_;
  providers::ProviderCallScope scope_;
  std::shared_ptr<providers::ProviderRuntime> runtime_;
  std::shared_ptr<RunContext> run_;
  std::function<bool()> cancelled_;

 public:
  // The trace every call of this run goes through, the first and each fallback.
  TracedCallServices traced{env_, clock_, scope_, *this, nullptr};
};

// The call on the run's record for its lesson: the tool's name, and when its result says it failed,
// the tool and the class of the failure only.
void record_run_tool_call(const RunContext* run, const std::string& tool, std::string_view result) {
  if (run == nullptr) return;
  const RunContext& owner = owning_run(*run);
  owner.called_tools.add(tool);
  if (tools::tool_output_signals_failure(result)) owner.tool_errors.add(tool + ": " + error_class_of(result));
}

boost::asio::awaitable<ToolCallResult> run_operator_tool_call(
    server::AppState& state, const Env& env, Clock& clock, std::shared_ptr<RunContext> run, ToolCall call,
    std::string role, std::optional<std::filesystem::path> build_entry) {
  // Sub-operators run as whole runs of their own, on the node's runtime rather than a worker.
  if (call.name == "delegate_parallel" || call.name == "delegate_sub_operator") {
    if (auto not_run = not_run_if_cancelled(run.get(), call.name)) co_return ToolCallResult{.text = *not_run};
    // The role's rule holds here as in the executor.
    const auto verdict =
        tools::match_path_pattern_table(tools::role_tool_policy(role).rules, call.name, false);
    if (verdict == tools::ToolVerdict::deny)
      co_return ToolCallResult{.text = "[" + call.name + "] BLOCKED: " + call.name +
                                       " is not permitted for " + role + "."};
    boost::asio::awaitable<std::string> delegated =
        call.name == "delegate_parallel" ? run_delegate_parallel_tool(state, run, call.args)
                                         : run_delegate_sub_operator_tool(state, run, call.args);
    std::string text = co_await std::move(delegated);
    co_return ToolCallResult{.text = std::move(text)};
  }
  // The run's folder becomes a place its account's undo may restore into while the run lives.
  operator_state(state).live_run_roots.enter(run);
  auto work = [&state, &env, &clock, run, call = std::move(call), role = std::move(role),
               build_entry = std::move(build_entry)]() mutable {
    ToolExecutorServices services = operator_tool_services(state, env, clock);
    // Only the owner may switch the bypass on, and it loosens the screens for the owner's runs only.
    services.permissions_bypass = run->account_id == kOwnerAccountId &&
                                  operator_state(state).bypass.active(clock.steady_now());
    ToolExecution execution{*run, role, std::nullopt, std::move(build_entry)};
    return execute_operator_tool_call(services, execution, std::move(call));
  };
  co_return co_await server::run_blocking_work(state, std::move(work));
}

}  // namespace

Result<json> call_operator_model_for_run(server::AppState& state, const Env& env, Clock& clock,
                                         const std::shared_ptr<RunContext>& run, const json& body) {
  if (!state.database) return fail("the operator model call needs the node's database");
  providers::ProviderCallScope scope;
  if (run) scope.enforced_model = run->model_override;
  OperatorLaneServices lanes = operator_lane_services(state, env, clock, nullptr, scope);
  lanes.run = run;
  // A run pinned to a GPU lane asks that lane's model server first.
  if (run && run->gpu_preference) lanes.gpu_pin = *run->gpu_preference;
  NodeModelCall model(state, env, clock, scope, lanes, run);
  return call_model_traced(model.traced, body, lanes.operator_lane_port);
}

boost::asio::awaitable<ToolCallResult> await_operator_tool_call_result(
    server::AppState& state, const Env& env, Clock& clock, std::shared_ptr<RunContext> run, ToolCall call,
    std::string role, std::optional<std::filesystem::path> build_entry) {
  const std::string tool = call.name;
  boost::asio::awaitable<ToolCallResult> running = run_operator_tool_call(
      state, env, clock, run, std::move(call), std::move(role), std::move(build_entry));
  ToolCallResult result = co_await std::move(running);
  record_run_tool_call(run.get(), tool, result.text);
  co_return result;
}

boost::asio::awaitable<std::string> await_operator_tool_call(
    server::AppState& state, const Env& env, Clock& clock, std::shared_ptr<RunContext> run, ToolCall call,
    std::string role, std::optional<std::filesystem::path> build_entry) {
  boost::asio::awaitable<ToolCallResult> running = await_operator_tool_call_result(
      state, env, clock, std::move(run), std::move(call), std::move(role), std::move(build_entry));
  ToolCallResult result = co_await std::move(running);
  co_return std::move(result.text);
}

}  // namespace sivo::operator_
