#include "background/mesh_sync.h"

#include "db/stores/peer_links.h"
#include "mesh/mesh_sync_state.h"
#include "mesh/peer_pull.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::background {

MeshSyncTimes mesh_sync_times(const Env& env) {
  MeshSyncTimes times;
  times.first = std::chrono::seconds(env::clamped_int(env, "SIVO_MESH_SYNC_START_SECS", 25, 0, 3600));
  times.period = std::chrono::seconds(env::clamped_int(env, "SIVO_MESH_SYNC_INTERVAL_SECS", 45, 1, 3600));
  return times;
}

boost::asio::awaitable<int64_t> run_mesh_sync_pass(std::shared_ptr<server::AppState> state) {
  if (!state->database) co_return 0;
  auto pass = [state]() -> int64_t {
    int64_t applied = 0;
    // Peers one after another, each for the account that paired with it.
    for (const db::PeerLink& link : db::list_peer_links(*state->database)) {
      const std::string key = std::to_string(link.account_id) + ":" + link.device_id;
      if (!state->mesh_sync->begin_pull(key)) continue;
      RequestContext ctx;
      ctx.account_id = link.account_id;
      const mesh::SyncApplier applier{*state->database, &ctx, SystemClock::instance(), state->device_id};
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
  bool go_on = co_await scope.sleep(times.first);
  // Passes never overlap: the next waits for the one before to end.
  while (go_on) {
    co_await run_mesh_sync_pass(state);
    go_on = co_await scope.sleep(times.period);
  }
}

}  // namespace sivo::background
