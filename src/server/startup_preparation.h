// Start-up preparation: computes the values the application state is built from, runs the two
// application-state steps at their places, and returns the state. Runs on the caller's thread of
// the server start, after binding and before pruning; nothing here can make the start fail.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "server/app_state.h"

namespace sivo::db {
class Database;
}

namespace sivo::server {

struct StartupInputs {
  std::shared_ptr<db::Database> database;
  std::string device_id;
  std::string device_name;
  DesktopStateHandle desktop_state;
  std::string jwt_secret;       // from the data folder's key file; empty: no token is issued or accepted
  std::string local_key;        // from the data folder's key file
  uint16_t port = 0;            // the bound port
  uint16_t canonical_port = 0;  // the port the caller asked for
  int64_t now_unix_ms = 0;      // the server start time
  std::shared_ptr<lanes::LaneRuntimeState> lanes;
};

std::shared_ptr<AppState> prepare_startup(StartupInputs inputs);

// The steps, in their order. Those with nothing to prepare give the start value the application
// state uses.
std::optional<std::string> read_public_endpoint(db::Database& db);  // none
void pin_discovery_url(db::Database& db);                           // does nothing
void settle_pending_self_update();                                  // does nothing
DaemonState restore_daemon_state(db::Database& db);                 // the default state

struct SweptSwarmJobs {
  std::map<uint64_t, nlohmann::json> jobs;
  uint64_t next_job_id = 1;
};
// Swarm jobs left running or queued become interrupted, except those in `followed_job_ids`.
SweptSwarmJobs sweep_stale_swarm_jobs(const std::set<int64_t>& followed_job_ids);  // none

std::vector<std::filesystem::path> resolve_workspace_roots(db::Database& db);  // empty
void ensure_audit_log_table(db::Database& db);
bool resolve_proactive_enabled(db::Database& db);                              // on

}  // namespace sivo::server
