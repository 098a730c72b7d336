// Small start-up utilities used by the server start and the background tasks: whether the main
// local model lane has a free slot (for a count of model calls in flight), and the
// mesh delegations that still follow a peer's job.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mesh/delegations.h"

namespace sivo::db {
class Database;
}

namespace sivo::server {

// True when fewer model calls are in flight than the device-wide setting `chat_slots_effective`
// allows (trimmed unsigned number; missing, unreadable or 0 counts as 1). The count is the
// operator's model calls in flight, which the caller reads (the operator state keeps it).
bool main_lane_slot_free(db::Database& db, uint64_t calls_in_flight);

using MeshDelegationRow = mesh::DelegationRow;

// Delegations in state "following" with both job ids above 0 (`mesh::list_followed_delegations`).
// Any failure gives an empty list.
std::vector<MeshDelegationRow> list_following_mesh_delegations(db::Database& db);

}  // namespace sivo::server
