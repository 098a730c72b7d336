#include "api/operator/self_extension_routes.h"

#include <nlohmann/json.hpp>

#include "api/common/json_answer.h"
#include "api/common/route_rows.h"
#include "api/operator/route_kit.h"
#include "chat/tools/capability_gap.h"
#include "core/json.h"
#include "self_extension/node_worker.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::api::operator_routes {
namespace {

namespace se = sivo::self_extension;
using boost::asio::awaitable;
using nlohmann::json;

awaitable<http::Response> get_self_extension(http::Request&, server::AppState& state) {
  if (!state.database) co_return common::json_answer(503, json{{"error", "database unavailable"}});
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
  co_return common::json_answer(200, co_await server::run_blocking_work(state, view));
}

awaitable<http::Response> post_self_extension_tick(http::Request&, server::AppState& state) {
  if (!state.database) co_return common::json_answer(503, json{{"error", "database unavailable"}});
  const Env& env = node_env(state);
  auto tick = [&state, &env] { return se::run_node_self_extension_tick(state, env); };
  co_return common::json_answer(200, co_await server::run_blocking_work(state, tick));
}

}  // namespace

server::RouteTable self_extension_routes() {
  const common::PlainRow rows[] = {
      {"GET", "/api/self_extension", get_self_extension},
      {"POST", "/api/self_extension/tick", post_self_extension_tick},
  };
  return common::rows_with_access(server::RouteAccess::owner_sign_in, rows);
}

}  // namespace sivo::api::operator_routes
