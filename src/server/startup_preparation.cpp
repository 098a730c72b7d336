#include "server/startup_preparation.h"

#include "server/auth/audit_log.h"
#include "server/startup_utils.h"

namespace sivo::server {

std::optional<std::string> read_public_endpoint(db::Database&) { return std::nullopt; }
void pin_discovery_url(db::Database&) {}
void settle_pending_self_update() {}
DaemonState restore_daemon_state(db::Database&) { return DaemonState{}; }
SweptSwarmJobs sweep_stale_swarm_jobs(const std::set<int64_t>&) { return {}; }
std::vector<std::filesystem::path> resolve_workspace_roots(db::Database&) { return {}; }
void ensure_audit_log_table(db::Database& db) { auth::ensure_audit_log_table(db); }
bool resolve_proactive_enabled(db::Database&) { return true; }

std::shared_ptr<AppState> prepare_startup(StartupInputs in) {
  db::Database& db = *in.database;
  AppStateInit init;
  init.public_endpoint = read_public_endpoint(db);
  pin_discovery_url(db);
  init.jwt_secret = std::move(in.jwt_secret);
  init.local_key = std::move(in.local_key);
  settle_pending_self_update();
  // The provider HTTP client is built here once it exists.
  init.daemon_state = restore_daemon_state(db);

  // Jobs that a delegation still follows from a peer keep their status.
  std::set<int64_t> followed;
  for (const auto& row : list_following_mesh_delegations(db)) followed.insert(row.local_job_id);
  SweptSwarmJobs swept = sweep_stale_swarm_jobs(followed);
  init.swarm_jobs = std::move(swept.jobs);
  init.next_swarm_job_id = swept.next_job_id;

  init.app_events = AppEventSender::create(kAppEventCapacity);
  init.start_time_ms = in.now_unix_ms;
  init.workspace_roots = resolve_workspace_roots(db);
  ensure_audit_log_table(db);
  init.proactive_enabled = resolve_proactive_enabled(db);

  init.device_id = std::move(in.device_id);
  init.device_name = std::move(in.device_name);
  init.database = std::move(in.database);
  init.desktop_state = std::move(in.desktop_state);
  init.port = in.port;
  init.canonical_port = in.canonical_port;
  init.lanes = std::move(in.lanes);
  return build_app_state(std::move(init));
}

}  // namespace sivo::server
