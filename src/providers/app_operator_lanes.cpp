// Operator lane services over the application state.
#include "providers/app_operator_lanes.h"

#include "lanes/gpu_inventory.h"
#include "server/app_state.h"

namespace sivo::providers {

OperatorLaneServices operator_lane_services(server::AppState& state, ProviderRuntime& runtime, const Env& env,
                                            Clock& clock, const RequestContext* request,
                                            ProviderCallScope scope) {
  OperatorLaneServices s{*state.http_client, clock, env, OperatorLocalRequestServices{env}};
  s.prepare.db = state.database.get();
  s.prepare.request = request;
  s.prepare.scope = std::move(scope);
  s.prepare.activity = &runtime.operator_activity();
  s.prepare.gpus = [] { return lanes::probe_gpu_inventory(); };
  s.lane_windows = &runtime.lane_windows();
  s.operator_lane_port = state.operator_lane_port;
  return s;
}

}  // namespace sivo::providers
