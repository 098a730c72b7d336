#include "server/startup_utils.h"

#include <charconv>

#include "core/text.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "db/statement.h"

namespace sivo::server {
namespace {

uint64_t effective_chat_slots(db::Database& db) {
  const auto value = db::get_setting(db, nullptr, kOwnerAccountId, "chat_slots_effective");
  if (!value) return 1;
  std::string_view t = text::trim(*value);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size() || n == 0) return 1;
  return n;
}

}  // namespace

ModelCallInFlightGuard::ModelCallInFlightGuard(ModelCallsInFlight& calls) : calls_(calls) {
  calls_.count_.fetch_add(1, std::memory_order_relaxed);
}
ModelCallInFlightGuard::~ModelCallInFlightGuard() { calls_.count_.fetch_sub(1, std::memory_order_relaxed); }

bool main_lane_slot_free(db::Database& db, const ModelCallsInFlight& calls) {
  return calls.count() < effective_chat_slots(db);
}

std::vector<MeshDelegationRow> list_following_mesh_delegations(db::Database& db) {
  auto guard = db.lock_read_connection();
  auto stmt = db::Statement::prepare(
      guard.get(),
      "SELECT request_id, task_hash, peer_device_id, peer_name, peer_endpoint, local_job_id, remote_job_id, "
      "cursor_seq, state, note FROM mesh_delegations WHERE state = 'following' AND local_job_id > 0 AND "
      "remote_job_id > 0");
  if (!stmt) return {};
  std::vector<MeshDelegationRow> rows;
  while (true) {
    auto has_row = stmt->step();
    if (!has_row) return {};
    if (!*has_row) break;
    MeshDelegationRow r;
    r.request_id = stmt->column_text(0);
    r.task_hash = stmt->column_text(1);
    r.peer_device_id = stmt->column_text(2);
    r.peer_name = stmt->column_text(3);
    r.peer_endpoint = stmt->column_text(4);
    r.local_job_id = stmt->column_int64(5);
    r.remote_job_id = stmt->column_int64(6);
    r.cursor_seq = stmt->column_int64(7);
    r.state = stmt->column_text(8);
    r.note = stmt->column_text(9);
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace sivo::server
