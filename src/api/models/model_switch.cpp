#include "api/models/model_switch.h"

#include <nlohmann/json.hpp>

#include "api/common/route_access.h"
#include "api/models/installed_models.h"
#include "api/models/route_lanes.h"
#include "core/json.h"
#include "core/json_depth.h"
#include "core/model_ref.h"
#include "core/text.h"
#include "db/database.h"
#include "db/settings_store.h"

namespace sivo::api::models {
namespace {

using nlohmann::json;
using Answer = std::pair<int, json>;

const json* first_present(const json& body, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (body.contains(k)) return &body[k];
  return nullptr;
}

// Sets the model of the agent record with the id, when the agents list holds one.
Status sync_agent_model(db::Database& db, const std::string& agent_id, const std::string& model) {
  auto stored = db::read_setting_row(db, kOwnerAccountId, "agents");
  if (!stored) return {};
  json agents = parse_json_or_discarded(*stored);
  if (!agents.is_array()) return {};
  bool changed = false;
  for (auto& a : agents)
    if (a.is_object() && a.value("id", json()).is_string() && a["id"] == agent_id) {
      a["model"] = model;
      changed = true;
      break;
    }
  if (!changed) return {};
  return db::upsert_setting(db, nullptr, kOwnerAccountId, "agents", dump_json(agents));
}

}  // namespace

boost::asio::awaitable<std::pair<int, json>> switch_model(const ModelsDeps& deps, const json& body) {
  const json* m = body.is_object() ? first_present(body, {"model_name", "model"}) : nullptr;
  const std::string model =
      m && m->is_string() ? std::string(text::trim(m->get<std::string>())) : std::string();
  if (model.empty()) co_return Answer{400, json{{"error", "model_name is required"}}};
  if (!deps.database) co_return Answer{200, json{{"error", "database unavailable"}}};
  db::Database& db = *deps.database;

  const json* role = first_present(body, {"role", "target", "lane"});
  if (role && role->is_string() && *role == "operator") {
    const json* restart = first_present(body, {"restart_runtime", "load"});
    const bool restarting = !restart || !restart->is_boolean() || restart->get<bool>();
    if (auto w = db::upsert_setting(db, nullptr, kOwnerAccountId, "operator_model", model); !w)
      co_return Answer{200, json{{"error", w.error().message}}};
    (void)sync_agent_model(db, "operator", model);
    co_return Answer{
        200, json{{"detail",
                   "saved operator_model and agents[] operator.model; the operator lane will use it on next "
                   "(re)start"},
                  {"killed_runtime_processes", 0},
                  {"lane", "operator"},
                  {"model", model},
                  {"operator_agent_model_synced", true},
                  {"restarting", restarting},
                  {"switched", true}}};
  }

  const std::vector<std::string> served = co_await list_local_server_models(deps);
  const bool is_served = std::any_of(served.begin(), served.end(),
                                     [&](const std::string& s) { return model_ids_match(s, model); });
  auto save_active = [&]() -> std::optional<json> {
    if (auto w = db::upsert_setting(db, nullptr, kOwnerAccountId, "active_model", model); !w)
      return json{{"error", w.error().message}};
    (void)sync_agent_model(db, "sivo", model);
    return std::nullopt;
  };
  if (is_served || !is_local_model_id(model)) {
    if (auto e = save_active()) co_return Answer{200, *e};
    co_return Answer{200, json{{"model", model}, {"preloaded", false}, {"switched", true}}};
  }
  const bool installed = is_installed_model_file(route_folders(deps.lanes), model);
  const json* load = first_present(body, {"warm", "load", "load_if_installed", "restart_runtime"});
  if (installed && load && load->is_boolean() && load->get<bool>()) {
    if (auto e = save_active()) co_return Answer{200, *e};
    if (auto lanes = route_lanes(deps.lanes)) lanes->reload_main_lane();
    co_return Answer{
        200, json{{"detail",
                   "saved active model and triggered an app-managed engine reload; the chat switches to this "
                   "model once it finishes loading"},
                  {"killed_runtime_processes", 0},
                  {"model", model},
                  {"preloaded", false},
                  {"restarting", true},
                  {"switched", true}}};
  }
  co_return Answer{
      400,
      json{{"error", installed ? "model is installed but is not loaded by any local runtime; start or switch "
                                 "a llama-server lane before making it active"
                               : "model is not currently served by any local runtime"},
           {"model", model},
           {"served_models", served}}};
}

boost::asio::awaitable<http::Response> post_models_switch(http::Request& request, const ModelsDeps& deps) {
  const auto type = request.headers.get("Content-Type");
  if (!type || text::ascii_lower(*type).find("application/json") == std::string::npos)
    co_return http::Response::text(415, "Expected request with `Content-Type: application/json`");
  const json body = parse_json_or_discarded(request.body);
  if (body.is_discarded()) co_return http::Response::text(400, "Failed to parse the request body as JSON");
  if (!common::owner_request(deps.keys, request))
    co_return http::Response::json(
        401, dump_json(json{{"error", "Authentication required. Use /auth/login first."}, {"ok", false}}));
  auto [status, answer] = co_await switch_model(deps, body);
  co_return http::Response::json(status, dump_json(answer));
}

}  // namespace sivo::api::models
