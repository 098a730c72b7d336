#include "mesh/paired_peers.h"

#include "db/stores/peer_links.h"
#include "mesh/endpoints.h"

namespace sivo::mesh {

std::vector<PairedPeer> list_paired_peer_endpoints(db::Database& db, MeshPeerList* peers,
                                                   std::string_view own_device_id) {
  std::vector<PeerInfo> saved;
  if (peers) saved = peers->peers();
  std::vector<PairedPeer> out;
  for (db::PeerLink& link : db::list_peer_links(db)) {
    if (link.device_id == own_device_id) continue;
    PairedPeer peer{.account_id = link.account_id,
                    .device_id = link.device_id,
                    .name = link.device_id,
                    .platform = "",
                    .base_url = normalize_server_base_url(link.base_url),
                    .token = std::move(link.token)};
    for (const PeerInfo& info : saved)
      if (info.device_id == peer.device_id) {
        if (!info.name.empty()) peer.name = info.name;
        peer.platform = info.platform;
      }
    out.push_back(std::move(peer));
  }
  return out;
}

std::vector<PairedPeer> paired_peers_of(const std::vector<PairedPeer>& peers, int64_t account_id) {
  std::vector<PairedPeer> out;
  for (const PairedPeer& peer : peers)
    if (peer.account_id == account_id) out.push_back(peer);
  return out;
}

std::vector<PairedPeer> PairedPeerCache::list(std::chrono::milliseconds max_age,
                                              const std::function<std::vector<PairedPeer>()>& refresh) {
  {
    std::lock_guard lock(mutex_);
    if (stamp_ && Clock::now() - *stamp_ <= max_age) return peers_;
  }
  std::vector<PairedPeer> fresh = refresh();
  store(fresh);
  return fresh;
}

std::vector<PairedPeer> PairedPeerCache::account_peers(int64_t account_id, std::chrono::milliseconds max_age,
                                                       db::Database& db, MeshPeerList* peers,
                                                       std::string_view own_device_id) {
  const std::function<std::vector<PairedPeer>()> refresh = [&] {
    return list_paired_peer_endpoints(db, peers, own_device_id);
  };
  return paired_peers_of(list(max_age, refresh), account_id);
}

void PairedPeerCache::store(std::vector<PairedPeer> peers) {
  std::lock_guard lock(mutex_);
  peers_ = std::move(peers);
  stamp_ = Clock::now();
}

void PairedPeerCache::clear() {
  std::lock_guard lock(mutex_);
  stamp_.reset();
  peers_.clear();
}

}  // namespace sivo::mesh
