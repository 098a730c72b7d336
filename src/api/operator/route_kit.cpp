#include "api/operator/route_kit.h"

#include <memory>

#include "operator/door/run.h"
#include "server/app_state.h"

namespace sivo::api::operator_routes {

const Env& node_env(server::AppState& state) { return operator_::operator_env(state); }

}  // namespace sivo::api::operator_routes
