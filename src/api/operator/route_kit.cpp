#include "api/operator/route_kit.h"

#include <memory>

#include "operator/run/operator_services.h"
#include "server/app_state.h"

namespace sivo::api::operator_routes {

const Env& node_env(server::AppState& state) {
  const std::shared_ptr<operator_::OperatorServices> services = operator_::operator_services(state);
  return services->env ? *services->env : ProcessEnv::instance();
}

}  // namespace sivo::api::operator_routes
