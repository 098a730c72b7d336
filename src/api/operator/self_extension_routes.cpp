#include "api/operator/self_extension_routes.h"

#include <nlohmann/json.hpp>

#include "chat/tools/capability_gap.h"
#include "core/json.h"
#include "operator/run/operator_services.h"
#include "self_extension/node_worker.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::api::operator_routes {
namespace {

namespace op = sivo::operator_;
namespace se = sivo::self_extension;
using boost::asio::awaitable;
using nlohmann::json;
using server::RouteAccess;

http::Response answer(int status, const json& body) { return http::Response::json(status, dump_json(body)); }

const Env& node_env(server::AppState& state) {
  const std::shared_ptr<op::OperatorServices> services = op::operator_services(state);
  return services->env ? *services->env : ProcessEnv::instance();
}

awaitable<http::Response> get_self_extension(http::Request&, server::AppState& state) {
  if (!state.database) co_return answer(503, json{{"error", "database unavailable"}});
  const Env& env = node_env(state);
  auto view = [&state, &env] {
    db::Database& db = *state.database;
    const db::FeatureSwitch sw = se::resolve_self_extension_switch(db, env);
    json tasks = json::array();
    for (const auto& t : se::load_self_extension_tasks(db)) tasks.push_back(se::task_json(t));
    json log = json::array();
    for (const auto& a : se::load_self_extension_log(db)) log.push_back(se::attempt_json(a));
    json proofs = json::array();
    for (const auto& p : se::load_proof_records(db)) proofs.push_back(se::proof_json(p));
    return json{{"enabled", sw.on},
                {"decided_by", sw.source},
                {"epoch", sw.epoch},
                {"tasks", tasks},
                {"attempts", log},
                {"proofs", proofs},
                {"tools_folder", chat::tools::built_tools_folder(env).string()}};
  };
  co_return answer(200, co_await server::run_blocking_work(state, view));
}

awaitable<http::Response> post_self_extension_tick(http::Request&, server::AppState& state) {
  if (!state.database) co_return answer(503, json{{"error", "database unavailable"}});
  const Env& env = node_env(state);
  auto tick = [&state, &env] { return se::run_node_self_extension_tick(state, env); };
  co_return answer(200, co_await server::run_blocking_work(state, tick));
}

}  // namespace

server::RouteTable self_extension_routes() {
  return {
      {.method = "GET",
       .path = "/api/self_extension",
       .handler = get_self_extension,
       .access = RouteAccess::owner_sign_in},
      {.method = "POST",
       .path = "/api/self_extension/tick",
       .handler = post_self_extension_tick,
       .access = RouteAccess::owner_sign_in},
  };
}

}  // namespace sivo::api::operator_routes
