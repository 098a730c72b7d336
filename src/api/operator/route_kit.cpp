#include "api/operator/route_kit.h"

#include <memory>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "operator/run/operator_services.h"
#include "server/app_state.h"

namespace sivo::api::operator_routes {

http::Response json_answer(int status, const nlohmann::json& body) {
  return http::Response::json(status, dump_json(body));
}

const Env& node_env(server::AppState& state) {
  const std::shared_ptr<operator_::OperatorServices> services = operator_::operator_services(state);
  return services->env ? *services->env : ProcessEnv::instance();
}

}  // namespace sivo::api::operator_routes
