// Small start-up utilities used by the server start and the background tasks: whether the main
// local model lane has a free slot (with the node's count of model calls in flight), and the
// mesh delegations that still follow a peer's job.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "mesh/delegations.h"

namespace sivo::db {
class Database;
}

namespace sivo::server {

// The model calls in flight of one node (the application state owns it), read without a lock: the
// answer may be stale by the time the caller acts on it.
class ModelCallsInFlight {
 public:
  uint64_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  friend class ModelCallInFlightGuard;
  std::atomic<uint64_t> count_{0};
};

// Raises the in-flight count for its lifetime; the model-call path holds one per call.
class ModelCallInFlightGuard {
 public:
  explicit ModelCallInFlightGuard(ModelCallsInFlight& calls);
  ~ModelCallInFlightGuard();
  ModelCallInFlightGuard(const ModelCallInFlightGuard&) = delete;
  ModelCallInFlightGuard& operator=(const ModelCallInFlightGuard&) = delete;

 private:
  ModelCallsInFlight& calls_;
};

// True when fewer model calls are in flight than the device-wide setting `chat_slots_effective`
// allows (trimmed unsigned number; missing, unreadable or 0 counts as 1).
bool main_lane_slot_free(db::Database& db, const ModelCallsInFlight& calls);

using MeshDelegationRow = mesh::DelegationRow;

// Delegations in state "following" with both job ids above 0 (`mesh::list_followed_delegations`).
// Any failure gives an empty list.
std::vector<MeshDelegationRow> list_following_mesh_delegations(db::Database& db);

}  // namespace sivo::server
