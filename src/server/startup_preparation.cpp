#include "server/startup_preparation.h"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <set>

#include "core/json_depth.h"
#include "core/log.h"
#include "core/request_context.h"
#include "core/text.h"
#include "core/workspace_roots.h"
#include "db/feature_switch.h"
#include "db/settings_store.h"
#include "mesh/discovery_address.h"
#include "mesh/tunnel.h"
#include "server/auth/audit_log.h"
#include "server/self_update_receipt.h"
#include "server/startup_utils.h"
#include "server/swarm_job_file.h"

namespace sivo::server {

std::optional<std::string> read_public_endpoint(db::Database& db) {
  const auto value = db::read_setting_row(db, kOwnerAccountId, "public_endpoint");
  if (!value) return std::nullopt;
  const auto trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

namespace {

uint64_t unsigned_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

}  // namespace

DaemonState restore_daemon_state(db::Database& db) {
  DaemonState state;
  const auto saved = db::read_setting_row(db, kOwnerAccountId, "zevozu_daemon_state");
  const auto value = saved ? parse_json_or_discarded(*saved) : nlohmann::json();
  if (value.is_object()) {
    state.tasks_executed = unsigned_member(value, "tasks_executed");
    state.last_check = unsigned_member(value, "last_check");
    if (auto runs = value.find("task_last_run"); runs != value.end() && runs->is_object()) {
      for (const auto& [name, when] : runs->items())
        if (when.is_number_unsigned()) state.task_last_run[name] = when.get<uint64_t>();
    }
  }
  // A restart ends the daemon's run; autonomy start-up switches it on again when enabled.
  state.running = false;
  state.started_at = 0;
  return state;
}

bool resolve_proactive_enabled(db::Database& db, const Env& env) {
  return db::resolve_feature_switch(db, "proactive_enabled", env, std::nullopt, true).enabled;
}

std::shared_ptr<HttpClient> build_provider_http_client(const HttpClientSettings& settings) {
  try {
    return std::make_shared<HttpClient>(SystemClock::instance(), settings);
  } catch (const std::exception& e) {
    log::err(
        fmt::format("[Sivo Server] the HTTP client for model providers could not be built ({}); using "
                    "one with default settings",
                    e.what()));
  }
  return std::make_shared<HttpClient>();
}

std::vector<std::filesystem::path> resolve_workspace_roots(const Env& env) {
  std::vector<std::filesystem::path> roots;
  for (auto& root : list_workspace_roots(WorkspaceAccess::write, env)) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(root, ec);
    roots.push_back(ec ? std::move(root) : std::move(canonical));
  }
  return roots;
}

std::vector<uint16_t> ollama_service_ports(const Env& env) {
  const std::vector<uint16_t> usual = {11434, 11435, 11436, 11437};
  const std::optional<std::string> listed = env.get("SIVO_OLLAMA_SERVICE_PORTS");
  if (!listed) return usual;
  std::vector<uint16_t> ports;
  std::string_view rest = *listed;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view entry = text::trim(rest.substr(0, comma));
    uint16_t port = 0;
    const auto [end, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), port);
    if (entry.empty() || ec != std::errc() || end != entry.data() + entry.size() || port == 0) return usual;
    ports.push_back(port);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return ports;
}

std::shared_ptr<AppState> prepare_startup(StartupInputs in) {
  db::Database& db = *in.database;
  const Env& env = *in.env;
  const uint64_t now_unix = in.now_unix_ms > 0 ? static_cast<uint64_t>(in.now_unix_ms / 1000) : 0;
  AppStateInit init;
  init.public_endpoint = read_public_endpoint(db);
  init.env_overrides = std::make_shared<EnvOverrides>();
  init.tunnel = std::make_shared<mesh::TunnelState>(mesh::tunnel_options_from_env(env));
  mesh::pin_discovery_url(env, db, *init.env_overrides);
  init.jwt_secret = std::move(in.jwt_secret);
  init.local_key = std::move(in.local_key);
  // Under the launcher a new build is proved by its trial there (alive and answering for the whole
  // trial), not by having started.
  if (!in.executable.empty() && !env.get("SIVO_LAUNCHER_PID"))
    settle_pending_self_update(in.executable, now_unix);
  init.http_client = build_provider_http_client(in.provider_client_settings);
  init.daemon_state = restore_daemon_state(db);

  if (!in.data_dir.empty()) {
    // Jobs that a delegation still follows from a peer keep their status.
    std::set<int64_t> followed;
    for (const auto& row : list_following_mesh_delegations(db)) followed.insert(row.local_job_id);
    const auto file = swarm_jobs_path(env, in.data_dir);
    SweptSwarmJobs swept = load_swarm_jobs(file, followed, now_unix);
    init.swarm_jobs = std::move(swept.jobs);
    init.next_swarm_job_id = swept.next_job_id;
    init.swarm_job_saver = std::make_shared<SwarmJobSaver>(file);
  }

  init.app_events = AppEventSender::create(kAppEventCapacity);
  init.start_time_ms = in.now_unix_ms;
  init.workspace_roots = resolve_workspace_roots(env);
  init.undo_roots = list_undo_roots(env);
  auth::ensure_audit_log_table(db);
  init.proactive_enabled = resolve_proactive_enabled(db, env);

  init.device_id = std::move(in.device_id);
  init.device_name = std::move(in.device_name);
  init.database = std::move(in.database);
  init.desktop_state = std::move(in.desktop_state);
  init.port = in.port;
  init.canonical_port = in.canonical_port;
  init.lanes = std::move(in.lanes);
  std::shared_ptr<AppState> state = build_app_state(std::move(init));
  state->service_ports.ollama = ollama_service_ports(env);
  return state;
}

}  // namespace sivo::server
