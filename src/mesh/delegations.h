// What this device handed to another one: one row per request id in `mesh_delegations`, written
// down before any network call so that a reply that never arrives leaves a request this device can
// ask about by name instead of sending it again. States: intent, asked, following, finished,
// unresolved (nobody knows what became of it; never run again), ran_here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "db/database.h"

namespace sivo::mesh {

struct DelegationRow {
  std::string request_id;
  std::string task_hash;
  std::string peer_device_id;
  std::string peer_name;
  std::string peer_endpoint;
  int64_t local_job_id = 0;
  int64_t remote_job_id = 0;
  int64_t cursor_seq = 0;
  std::string state = "intent";
  std::string note;
};

// The row of the trimmed request id; none when there is none or the read failed.
std::optional<DelegationRow> load_delegation(db::Database& db, std::string_view request_id);

// One upsert keyed by the request id: a new row is stamped now; an existing one takes every new
// value but keeps the larger cursor. An empty request id is refused.
Status save_delegation(db::Database& db, const DelegationRow& row);

// Moves the row's cursor forward (never back). With an end note the row then ends: "unresolved"
// for that word, else "finished" with the note (the remote job's final status).
Status record_follow_progress(db::Database& db, std::string_view request_id, int64_t cursor,
                              std::optional<std::string_view> end_note = std::nullopt);

// The rows still being followed (state following, both job numbers set), in request id order.
std::vector<DelegationRow> list_followed_delegations(db::Database& db);

}  // namespace sivo::mesh
