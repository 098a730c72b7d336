#include "lanes/model_switch.h"

#include <algorithm>

#include "core/env.h"
#include "core/json.h"
#include "core/json_depth.h"
#include "core/model_ref.h"
#include "core/request_context.h"
#include "core/text.h"
#include "core/user_folders.h"
#include "db/settings_store.h"
#include "lanes/lane_probes.h"
#include "lanes/lane_supervisor.h"

namespace sivo::lanes {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Answer = std::pair<int, json>;

void push_unique(std::vector<fs::path>& list, const fs::path& p) {
  const fs::path n = p.lexically_normal();
  if (std::find(list.begin(), list.end(), n) == list.end()) list.push_back(n);
}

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

std::vector<fs::path> model_scan_folders(const FolderContext& ctx) {
  std::vector<fs::path> out;
  push_unique(out, app_models_dir(ctx));
  // The older data folder's models, then a source tree's and the working folder's (a checkout
  // run in place keeps its models beside its sources).
  if (ctx.home) push_unique(out, *ctx.home / ".local" / "share" / "sivora" / "models");
  for (const auto& root : {ctx.source_root, ctx.current_dir}) {
    if (!root) continue;
    push_unique(out, *root / "models");
    push_unique(out, *root / "app" / "models");
    push_unique(out, *root / "app" / kDesktopShellFolder / "models");
  }
  return out;
}

bool is_installed_model_file(const FolderContext& ctx, std::string_view model) {
  const std::string m(text::trim(model));
  // The ending as the engine's files are named: "x.GGUF" names no installed model.
  if (m.empty() || !m.ends_with(".gguf") || m.find('/') != std::string::npos ||
      m.find('\\') != std::string::npos || m == "." || m == "..")
    return false;
  for (const auto& dir : model_scan_folders(ctx)) {
    std::error_code ec;
    if (fs::is_regular_file(dir / m, ec)) return true;
  }
  return false;
}

std::vector<std::string> probe_local_server_models(const LaneApiKeys& keys, uint16_t main_port,
                                                   uint16_t operator_port) {
  std::vector<std::string> out;
  for (uint16_t port : {main_port, operator_port}) {
    if (port == 0 || !probe_lane_health(keys, port)) continue;
    if (auto m = probe_lane_model(keys, port); m && std::find(out.begin(), out.end(), *m) == out.end())
      out.push_back(*m);
  }
  return out;
}

FolderContext switch_folders(const std::shared_ptr<LaneSupervisor>& supervisor) {
  if (supervisor) return supervisor->folders();
  const Env& env = ProcessEnv::instance();
  return FolderContext::from_process(app_local_data_dir(env), env);
}

std::pair<int, json> switch_active_model(db::Database* database, const ModelSwitchLanes& lanes,
                                         const json& body) {
  const json* m = body.is_object() ? first_present(body, {"model_name", "model"}) : nullptr;
  const std::string model =
      m && m->is_string() ? std::string(text::trim(m->get<std::string>())) : std::string();
  if (model.empty()) return Answer{400, json{{"error", "model_name is required"}}};
  if (!database) return Answer{200, json{{"error", "database unavailable"}}};
  db::Database& db = *database;

  const json* role = first_present(body, {"role", "target", "lane"});
  if (role && role->is_string() && *role == "operator") {
    const json* restart = first_present(body, {"restart_runtime", "load"});
    const bool restarting = !restart || !restart->is_boolean() || restart->get<bool>();
    if (auto w = db::upsert_setting(db, nullptr, kOwnerAccountId, "operator_model", model); !w)
      return Answer{200, json{{"error", w.error().message}}};
    (void)sync_agent_model(db, "operator", model);
    return Answer{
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

  const std::vector<std::string> served =
      probe_local_server_models(lanes.keys, lanes.main_port, lanes.operator_port);
  const bool is_served = std::any_of(served.begin(), served.end(),
                                     [&](const std::string& s) { return model_ids_match(s, model); });
  auto save_active = [&]() -> std::optional<json> {
    if (auto w = db::upsert_setting(db, nullptr, kOwnerAccountId, "active_model", model); !w)
      return json{{"error", w.error().message}};
    (void)sync_agent_model(db, "sivo", model);
    return std::nullopt;
  };
  if (is_served || !is_local_model_id(model)) {
    if (auto e = save_active()) return Answer{200, *e};
    return Answer{200, json{{"model", model}, {"preloaded", false}, {"switched", true}}};
  }
  const bool installed = is_installed_model_file(lanes.folders, model);
  const json* load = first_present(body, {"warm", "load", "load_if_installed", "restart_runtime"});
  if (installed && load && load->is_boolean() && load->get<bool>()) {
    if (auto e = save_active()) return Answer{200, *e};
    if (lanes.supervisor) lanes.supervisor->reload_main_lane();
    return Answer{
        200, json{{"detail",
                   "saved active model and triggered an app-managed engine reload; the chat switches to this "
                   "model once it finishes loading"},
                  {"killed_runtime_processes", 0},
                  {"model", model},
                  {"preloaded", false},
                  {"restarting", true},
                  {"switched", true}}};
  }
  return Answer{
      400,
      json{{"error", installed ? "model is installed but is not loaded by any local runtime; start or switch "
                                 "a llama-server lane before making it active"
                               : "model is not currently served by any local runtime"},
           {"model", model},
           {"served_models", served}}};
}

}  // namespace sivo::lanes
