#include "server/paired_peer_list.h"

#include "mesh/mesh_sync_state.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::server {

std::vector<mesh::PairedPeer> paired_peers_now(AppState& state, std::chrono::milliseconds max_age,
                                               int64_t account_id) {
  if (!state.database || !state.mesh_sync) return {};
  return state.mesh_sync->paired_peers.account_peers(account_id, max_age, *state.database,
                                                     state.mesh_peers.get(), state.device_id);
}

boost::asio::awaitable<std::vector<mesh::PairedPeer>> list_peer_endpoints_cached(
    AppState& state, std::chrono::milliseconds max_age, int64_t account_id) {
  AppState* app = &state;
  auto work = [app, max_age, account_id] { return paired_peers_now(*app, max_age, account_id); };
  co_return co_await run_blocking_work(state, std::move(work));
}

}  // namespace sivo::server
