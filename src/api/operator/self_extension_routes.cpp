#include "api/operator/self_extension_routes.h"

#include <nlohmann/json.hpp>

#include "chat/tools/capability_gap.h"
#include "core/json.h"
#include "core/private_temp.h"
#include "lanes/lane_runtime_state.h"
#include "operator/model/operator_state.h"
#include "operator/run/operator_services.h"
#include "self_extension/worker.h"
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

// The worker's services from the node: its sandbox and private temporary root, the operator
// lane (or SIVO_SELF_EXTENSION_BUILDER_PORT) as the builder, and the tools folder.
se::WorkerServices worker_services(server::AppState& state, const Env& env) {
  se::WorkerServices s;
  s.db = state.database.get();
  s.env = &env;
  s.host.env = &env;
  s.host.account_id = 1;
  if (!state.database->is_in_memory()) {
    const std::filesystem::path data_dir = std::filesystem::path(state.database->path()).parent_path();
    if (auto root = ensure_private_temp_root(data_dir)) s.host.temp_root = *root;
    op::OperatorState& ops = op::operator_state(state);
    std::lock_guard lock(ops.sandbox_mutex);
    if (!ops.sandbox)
      ops.sandbox =
          std::make_unique<op::ShellSandbox>(env, data_dir, std::string(env.get("HOME").value_or("")));
    s.host.sandbox = ops.sandbox.get();
  }
  s.builder.http = state.http_client.get();
  s.builder.keys = state.lanes ? &state.lanes->api_keys : nullptr;
  const auto port = env::clamped_int(env, "SIVO_SELF_EXTENSION_BUILDER_PORT", 0, 0, 65535);
  s.builder.port =
      port > 0 ? static_cast<uint16_t>(port) : (state.lanes ? state.lanes->ports.operator_lane : 0);
  s.tools_folder = chat::tools::built_tools_folder(env);
  return s;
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
  auto tick = [&state, &env]() -> json {
    std::unique_lock lock(state.self_extension_tick, std::try_to_lock);
    if (!lock.owns_lock()) return json{{"ran", false}, {"reason", "a tick is already running"}};
    const se::WorkerServices services = worker_services(state, env);
    const std::optional<se::SelfExtensionAttempt> attempt = se::run_self_extension_tick(services);
    if (!attempt) return json{{"ran", false}};
    return json{{"ran", true}, {"attempt", se::attempt_json(*attempt)}};
  };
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
