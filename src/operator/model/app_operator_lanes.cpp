// Operator lane services over the application state.
#include "operator/model/app_operator_lanes.h"

#include "lanes/gpu_inventory.h"
#include "lanes/lane_runtime_state.h"
#include "operator/model/operator_agent_context.h"
#include "operator/model/operator_state.h"
#include "operator/tools/tool_executor.h"
#include "server/app_state.h"
#include "tools/permission_profile.h"

namespace sivo::operator_ {

namespace {

// The machine's GPU inventory and the operator agent's stored context settings (none without a
// database); the lane's window is left to the route's probe.
class NodeLocalSources final : public OperatorLocalSources {
 public:
  NodeLocalSources(db::Database* db, const RequestContext* request, Clock& clock)
      : db_(db), request_(request), clock_(clock) {}
  std::vector<context::GpuMemory> gpus() const override {
    return lanes::gpu_memory_of(lanes::probe_gpu_inventory());
  }
  std::optional<context::ContextSettings> operator_context_settings() const override {
    if (db_ == nullptr) return std::nullopt;
    return stored_operator_agent_context_settings(*db_, request_, clock_);
  }

 private:
  db::Database* db_;
  const RequestContext* request_;
  Clock& clock_;
};

}  // namespace

OperatorLaneServices operator_lane_services(server::AppState& state, const Env& env, Clock& clock,
                                            const RequestContext* request,
                                            providers::ProviderCallScope scope) {
  OperatorLaneServices s{*state.http_client, clock, env, OperatorLocalRequestServices{env}};
  s.prepare.db = state.database.get();
  s.prepare.request = request;
  s.prepare.scope = std::move(scope);
  s.prepare.activity = &operator_state(state).activity;
  s.prepare.cascade = &state.cascade_compression;
  s.prepare.sources = std::make_shared<NodeLocalSources>(state.database.get(), request, clock);
  s.lane_windows = &state.lanes->lane_windows;
  s.operator_lane_port = state.lanes->ports.operator_lane;
  s.api_keys = &state.lanes->api_keys;
  s.gated = lanes::GatedPort{&state.lanes->turn_gates, state.lanes->ports.main};
  // Models are offered the tools the operator profile does not deny and the executor can run.
  s.prepare.permitted = [rules = tools::all_operator_tool_names().rules](std::string_view name) {
    return has_tool_body(name) &&
           tools::match_path_pattern_table(rules, name, false) != tools::ToolVerdict::deny;
  };
  return s;
}

}  // namespace sivo::operator_
