// Start-up preparation: computes the values the application state is built from, runs the two
// application-state steps at their places, and returns the state. Runs on the caller's thread of
// the server start, after binding and before pruning; nothing here can make the start fail.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"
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
  const Env* env = &ProcessEnv::instance();
  // The running program; empty when unknown (no self-update receipt is looked for).
  std::filesystem::path executable;
  // The program's data folder; empty: no swarm job file is read (tests that start a bare server).
  std::filesystem::path data_dir;
  std::shared_ptr<lanes::LaneRuntimeState> lanes;
  // The settings the HTTP client for model providers is built with.
  HttpClientSettings provider_client_settings;
};

std::shared_ptr<AppState> prepare_startup(StartupInputs inputs);

// The local Ollama ports the node's background and swarm calls try, in order: the
// `SIVO_OLLAMA_SERVICE_PORTS` list when every entry is a port, else 11434 to 11437.
std::vector<uint16_t> ollama_service_ports(const Env& env);

// The steps that read settings, in their order.
std::optional<std::string> read_public_endpoint(db::Database& db);  // the trimmed value; none when blank
DaemonState restore_daemon_state(db::Database& db);                 // never marked running
bool resolve_proactive_enabled(db::Database& db, const Env& env);
// The client for model providers with their settings; one with default settings when that cannot
// be built.
std::shared_ptr<HttpClient> build_provider_http_client(const HttpClientSettings& settings);
// The allowed workspace roots for writing, each in its canonical form where that resolves (a root
// that does not exist stays as written).
std::vector<std::filesystem::path> resolve_workspace_roots(const Env& env);

}  // namespace sivo::server
