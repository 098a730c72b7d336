#include "background/mesh_sync.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/env_table.h"
#include "core/log.h"
#include "db/stores/peer_links.h"
#include "mesh/endpoints.h"
#include "mesh/mesh_sync_state.h"
#include "mesh/peer_list.h"
#include "mesh/peer_pull.h"
#include "mesh/route_recovery.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::background {

MeshSyncTimes mesh_sync_times(const Env& env) {
  MeshSyncTimes times;
  times.first = env::seconds(env, "SIVO_MESH_SYNC_START_SECS");
  times.period = env::seconds(env, "SIVO_MESH_SYNC_INTERVAL_SECS");
  return times;
}

namespace {

// A peer whose last pull got no answer at all is looked for at the other addresses its pairings
// recorded; the first where it answers becomes its address for this pull and the next. A pairing
// pinned to the device's key also tries every address the device was reached at any other way (the
// route file keeps them across restarts: a direct connect, a LAN announce, the discovery service),
// since such an address serves only once it shows that key. An unpinned pairing keeps to the
// addresses the person paired at: its token goes nowhere else.
void recover_route(server::AppState& state, const RequestContext& ctx, db::PeerLink& link) {
  if (!state.http_client) return;
  std::vector<std::string> candidates = db::peer_route_candidates(*state.database, &ctx, link.device_id);
  if (!link.node_id.empty() && state.mesh_peers) {
    const mesh::MeshRoutes routes = state.mesh_peers->load_mesh_routes();
    if (const auto kept = routes.find(link.device_id); kept != routes.end()) {
      candidates.insert(candidates.end(), kept->second.begin(), kept->second.end());
      std::ranges::sort(candidates);
      candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    }
  }
  const auto found =
      mesh::find_answering_route(*state.http_client, link.device_id, link.base_url, candidates, link.node_id);
  if (!found) return;
  log::out(fmt::format("[Mesh] {} reached at {} after {} stopped answering; using that route", link.device_id,
                       *found, mesh::normalize_server_base_url(link.base_url)));
  if (state.mesh_peers) state.mesh_peers->set_peer_route(link.device_id, *found);
  (void)db::store_peer_link(*state.database, &ctx, link.device_id, *found, "");
  state.mesh_sync->forget_pairings();
  state.mesh_sync->mark_sync_failed(link.device_id, false);
  link.base_url = *found;
}

}  // namespace

boost::asio::awaitable<int64_t> run_mesh_sync_pass(std::shared_ptr<server::AppState> state) {
  if (!state->database) co_return 0;
  auto pass = [state]() -> int64_t {
    int64_t applied = 0;
    // Peers one after another, each for the account that paired with it.
    for (db::PeerLink& link : db::list_peer_links(*state->database)) {
      const std::string key = std::to_string(link.account_id) + ":" + link.device_id;
      if (!state->mesh_sync->begin_pull(key)) continue;
      RequestContext ctx;
      ctx.account_id = link.account_id;
      if (state->mesh_sync->sync_failed(link.device_id)) recover_route(*state, ctx, link);
      const mesh::SyncApplier applier{*state->database, &ctx, *state->auth.clock, state->device_id};
      const mesh::PullResult pulled =
          mesh::pull_peer_changes({*state->http_client, applier, *state->mesh_sync}, link);
      state->mesh_sync->end_pull(key);
      applied += pulled.applied;
    }
    return applied;
  };
  co_return co_await server::run_blocking_work(*state, std::move(pass));
}

boost::asio::awaitable<void> mesh_peer_sync_loop(std::shared_ptr<server::AppState> state,
                                                 server::TaskScope& scope) {
  const MeshSyncTimes times = mesh_sync_times(*state->auth.env);
  // A pass starts at every tick of the period, counted from the first pass; passes never overlap,
  // so a pass that runs past a tick is followed by the next tick still ahead.
  std::function<boost::asio::awaitable<void>()> pass = [state]() -> boost::asio::awaitable<void> {
    co_await run_mesh_sync_pass(state);
  };
  co_await scope.every(times.first, times.period, std::move(pass));
}

}  // namespace sivo::background
