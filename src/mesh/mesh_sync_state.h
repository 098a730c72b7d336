// What the node keeps while it runs about its paired peers' sync: the peers whose last pull got
// no answer, the peers that no longer accept our token, and which pulls are running (a peer's pull
// never overlaps itself: the periodic task and a mirror's follow-up may both ask for one), how
// long a peer's feed has been held at a change that does not apply, and how each peer takes the
// conversation mirror's frames.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "mesh/mesh_status.h"
#include "mesh/mirror_health.h"
#include "mesh/p2p_transport.h"
#include "mesh/paired_peers.h"

namespace sivo::mesh {

class MeshSyncState {
 public:
  // `preferred`: the public endpoint this device was known at when it started.
  explicit MeshSyncState(std::optional<std::string> preferred = std::nullopt) {
    if (preferred) set_preferred_endpoint(*preferred);
  }

  // The endpoint other devices should use for this one (the last registered, or the one known at
  // start); empty when there is none.
  std::string read_preferred_endpoint() const {
    std::shared_lock lock(preferred_mutex_);
    return preferred_.value_or("");
  }
  // Keeps the trimmed text; an empty one clears the slot.
  void set_preferred_endpoint(std::string_view endpoint) {
    const size_t first = endpoint.find_first_not_of(" \t\r\n");
    const size_t last = endpoint.find_last_not_of(" \t\r\n");
    std::unique_lock lock(preferred_mutex_);
    if (first == std::string_view::npos)
      preferred_.reset();
    else
      preferred_ = std::string(endpoint.substr(first, last - first + 1));
  }

  void mark_sync_failed(const std::string& device_id, bool failed) {
    std::lock_guard lock(mutex_);
    if (failed)
      sync_failed_.insert(device_id);
    else
      sync_failed_.erase(device_id);
  }
  bool sync_failed(const std::string& device_id) const {
    std::lock_guard lock(mutex_);
    return sync_failed_.contains(device_id);
  }
  // True when the device was not marked yet.
  bool note_token_refused(const std::string& device_id) {
    std::lock_guard lock(mutex_);
    return token_refused_.insert(device_id).second;
  }
  void clear_token_refused(const std::string& device_id) {
    std::lock_guard lock(mutex_);
    token_refused_.erase(device_id);
  }
  bool token_refused(const std::string& device_id) const {
    std::lock_guard lock(mutex_);
    return token_refused_.contains(device_id);
  }
  // Claims the pull of one account's peer; false while another pull of it runs.
  bool begin_pull(const std::string& key) {
    std::lock_guard lock(mutex_);
    return pulling_.insert(key).second;
  }
  void end_pull(const std::string& key) {
    std::lock_guard lock(mutex_);
    pulling_.erase(key);
  }

  // Counts the pulls in a row of one account's peer that stopped at the same change of its feed
  // (`seq`), this one included; a stop at another change counts from 1 again.
  int note_held_change(const std::string& key, int64_t seq) {
    std::lock_guard lock(mutex_);
    auto [at, fresh] = held_.try_emplace(key, seq, 0);
    if (!fresh && at->second.first != seq) at->second = {seq, 0};
    return ++at->second.second;
  }
  void clear_held_change(const std::string& key) {
    std::lock_guard lock(mutex_);
    held_.erase(key);
  }

  // How each peer takes the conversation mirror's frames.
  MirrorPeerHealth mirror_health;
  // The last mesh status document.
  MeshStatusCache status;
  // The last list of paired peers read (cleared whenever a pairing changes).
  PairedPeerCache paired_peers;

  // A pairing was made, moved or removed: the kept lists of paired devices go, so the next reader
  // sees the change.
  void forget_pairings() {
    paired_peers.clear();
    status.forget();
  }

  // True (and the time kept) when no same-account pairing offer went to the device in the last
  // `gap`: offers to one device repeat at most that often.
  template <class Instant, class Gap>
  bool offer_due(const std::string& device_id, Instant now, Gap gap) {
    std::lock_guard lock(mutex_);
    const auto stamp = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    auto it = offered_at_ms_.find(device_id);
    if (it != offered_at_ms_.end() &&
        stamp - it->second < std::chrono::duration_cast<std::chrono::milliseconds>(gap).count())
      return false;
    offered_at_ms_[device_id] = stamp;
    return true;
  }

  // The peer-to-peer endpoint, started on first use and kept while the node runs (`start` runs
  // once; a failed start may be tried again).
  Result<p2p::P2pEndpoint*> p2p_endpoint(
      const std::function<Result<std::unique_ptr<p2p::P2pEndpoint>>()>& start) {
    std::lock_guard lock(p2p_mutex_);
    if (!p2p_) {
      auto started = start();
      if (!started) return std::unexpected(started.error());
      p2p_ = std::move(*started);
    }
    return p2p_.get();
  }

  // This machine's wake address, found on first use and kept while the node runs (a change of
  // network takes effect at the next start).
  std::optional<std::string> wake_mac(const std::function<std::optional<std::string>()>& find) {
    std::call_once(wake_mac_once_, [&] { wake_mac_ = find(); });
    return wake_mac_;
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string> sync_failed_;
  std::set<std::string> token_refused_;
  std::set<std::string> pulling_;
  std::map<std::string, std::pair<int64_t, int>> held_;  // key -> (the held change's seq, pulls)
  std::map<std::string, int64_t> offered_at_ms_;
  std::mutex p2p_mutex_;
  std::unique_ptr<p2p::P2pEndpoint> p2p_;
  std::once_flag wake_mac_once_;
  std::optional<std::string> wake_mac_;
  mutable std::shared_mutex preferred_mutex_;
  std::optional<std::string> preferred_;
};

}  // namespace sivo::mesh
