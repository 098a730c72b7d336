#include "server/app_state.h"

#include "lanes/lane_runtime_state.h"
#include "mesh/mesh_sync_state.h"
#include "mesh/pairing_tries.h"
#include "mesh/peer_list.h"
#include "mesh/tunnel.h"
#include "server/task_runner.h"

namespace sivo::server {

AppState::AppState(AppStateInit init)
    : device_id(std::move(init.device_id)),
      device_name(std::move(init.device_name)),
      jwt_secret(std::move(init.jwt_secret)),
      local_key(std::move(init.local_key)),
      started(init.started),
      database(std::move(init.database)),
      desktop_state(std::move(init.desktop_state)),
      app_events(init.app_events ? std::move(*init.app_events) : AppEventSender::create()),
      swarm_jobs(std::move(init.swarm_jobs)),
      next_swarm_job_id(init.next_swarm_job_id),
      swarm_job_saver(std::move(init.swarm_job_saver)),
      daemon_state(std::move(init.daemon_state)),
      companion(CompanionState{}),
      workspace_roots(std::move(init.workspace_roots)),
      undo_roots(std::move(init.undo_roots)),
      public_endpoint(std::move(init.public_endpoint)),
      env_overrides(init.env_overrides ? std::move(init.env_overrides) : std::make_shared<EnvOverrides>()),
      presence(default_presence_record()),
      port(init.port),
      canonical_port(init.canonical_port),
      start_time_ms(init.start_time_ms),
      lanes(init.lanes ? std::move(init.lanes) : std::make_shared<lanes::LaneRuntimeState>()),
      mesh_peers(init.mesh_peers ? std::move(init.mesh_peers) : mesh::node_mesh_peer_list(database.get())),
      mesh_sync(std::make_shared<mesh::MeshSyncState>(public_endpoint)),
      pairing_tries(std::make_shared<mesh::PairingTries>()),
      tunnel(init.tunnel ? std::move(init.tunnel)
                         : std::make_shared<mesh::TunnelState>(
                               mesh::tunnel_options_from_env(ProcessEnv::instance()))),
      operator_job_worker_started(false),
      proactive_enabled(init.proactive_enabled),
      http_client(init.http_client ? std::move(init.http_client) : std::make_shared<HttpClient>()),
      tasks(std::make_shared<TaskRunner>()) {}

std::shared_ptr<AppState> build_app_state(AppStateInit init) {
  return std::make_shared<AppState>(std::move(init));
}

}  // namespace sivo::server
