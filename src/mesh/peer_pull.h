// Bringing one paired peer's new log rows into this device: page through the peer's change feed
// from the cursor kept for it, drop rows this database already holds and rows that began here,
// and apply the rest in process for the account that paired (the changes never travel through a
// second HTTP hop, so a page of any size applies, and the cursor moves only once it has). A peer
// whose log no longer reaches back to the cursor (it was offline past the retention window) is
// caught up from its full snapshot instead. A change that does not apply holds the cursor before
// it for a few pulls in a row; then it is set aside (db/stores/sync_set_aside.h), said, and tried
// again at the start of every later pull, and the changes after it apply.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http_client.h"
#include "db/stores/peer_links.h"
#include "mesh/mesh_sync_state.h"
#include "mesh/sync_apply.h"

namespace sivo::mesh {

// SipHash-1-3 (both keys zero) over seq, table, row_id, op, at and data of a change, each text
// followed by one 0xff byte (texts as they stand, other values as compact JSON, a missing member
// as empty text). Both sides of a comparison are fingerprinted here, so nothing stored or sent
// depends on the value.
uint64_t sync_entry_fingerprint(const nlohmann::json& change);
// The incoming changes whose fingerprint is not among the own changes', in order, and how many
// were dropped.
std::pair<nlohmann::json, int64_t> drop_changes_already_here(const nlohmann::json& incoming,
                                                             const std::vector<nlohmann::json>& own);

// The settings key of a peer's cursor (per account).
std::string sync_cursor_key(std::string_view device_id);

struct PeerPull {
  HttpClient& client;
  const SyncApplier& applier;  // its context's account is the peer's account
  MeshSyncState& state;
};

struct PullResult {
  int64_t applied = 0;    // changes applied from the peer's feed
  int64_t skipped = 0;    // rows already here
  bool snapshot = false;  // a gap was caught up from the peer's snapshot
  // The peer's seq of a change that failed to apply: the cursor stopped before it.
  std::optional<int64_t> stopped_at;
};

// Blocking (HTTP and SQLite): runs one pull of `peer`; never fails, every failure ends it early
// and leaves the cursor where the last applied page put it.
PullResult pull_peer_changes(const PeerPull& pull, const db::PeerLink& peer);

}  // namespace sivo::mesh
