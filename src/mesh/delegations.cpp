#include "mesh/delegations.h"

#include <algorithm>

#include "core/text.h"
#include "db/statement.h"

namespace sivo::mesh {
namespace {

constexpr const char* kColumns =
    "request_id, task_hash, peer_device_id, peer_name, peer_endpoint, local_job_id, remote_job_id, "
    "cursor_seq, state, note";

DelegationRow row_of(db::Statement& stmt) {
  DelegationRow r;
  r.request_id = stmt.column_text(0);
  r.task_hash = stmt.column_text(1);
  r.peer_device_id = stmt.column_text(2);
  r.peer_name = stmt.column_text(3);
  r.peer_endpoint = stmt.column_text(4);
  r.local_job_id = stmt.column_int64(5);
  r.remote_job_id = stmt.column_int64(6);
  r.cursor_seq = stmt.column_int64(7);
  r.state = stmt.column_text(8);
  r.note = stmt.column_text(9);
  return r;
}

}  // namespace

std::optional<DelegationRow> load_delegation(db::Database& db, std::string_view request_id) {
  const std::string key(text::trim(request_id));
  if (key.empty()) return std::nullopt;
  auto reader = db.lock_read_connection();
  auto stmt = db::Statement::prepare(
      reader.get(), std::string("SELECT ") + kColumns + " FROM mesh_delegations WHERE request_id = ?1");
  if (!stmt) return std::nullopt;
  stmt->bind_in_order(key);
  auto has = stmt->step();
  if (!has || !*has) return std::nullopt;
  return row_of(*stmt);
}

Status save_delegation(db::Database& db, const DelegationRow& row) {
  const std::string key(text::trim(row.request_id));
  if (key.empty()) return fail("a delegation is written down under a request id");
  auto writer = db.lock_database_connection();
  auto stmt = db::Statement::prepare(
      writer.get(),
      "INSERT INTO mesh_delegations (request_id, task_hash, peer_device_id, peer_name, peer_endpoint, "
      "local_job_id, remote_job_id, cursor_seq, state, note, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, "
      "?5, ?6, ?7, ?8, ?9, ?10, datetime('now'), datetime('now')) ON CONFLICT(request_id) DO UPDATE SET "
      "task_hash = excluded.task_hash, peer_device_id = excluded.peer_device_id, peer_name = "
      "excluded.peer_name, peer_endpoint = excluded.peer_endpoint, local_job_id = excluded.local_job_id, "
      "remote_job_id = excluded.remote_job_id, cursor_seq = max(mesh_delegations.cursor_seq, "
      "excluded.cursor_seq), state = excluded.state, note = excluded.note, updated_at = datetime('now')");
  if (!stmt) return fail(stmt.error().message);
  stmt->bind_in_order(key, row.task_hash, row.peer_device_id, row.peer_name, row.peer_endpoint,
                      row.local_job_id, row.remote_job_id, row.cursor_seq, row.state, row.note);
  if (auto done = stmt->step(); !done) return fail(done.error().message);
  return {};
}

Status record_follow_progress(db::Database& db, std::string_view request_id, int64_t cursor,
                              std::optional<std::string_view> end_note) {
  const std::string key(text::trim(request_id));
  if (key.empty()) return {};
  {
    auto writer = db.lock_database_connection();
    auto stmt =
        db::Statement::prepare(writer.get(),
                               "UPDATE mesh_delegations SET cursor_seq = max(cursor_seq, ?2), updated_at "
                               "= datetime('now') WHERE request_id = ?1");
    if (!stmt) return fail(stmt.error().message);
    stmt->bind_in_order(key, cursor);
    if (auto done = stmt->step(); !done) return fail(done.error().message);
  }
  if (!end_note) return {};
  auto row = load_delegation(db, key);
  if (!row) return {};
  row->state = *end_note == "unresolved" ? "unresolved" : "finished";
  row->note = std::string(*end_note);
  row->cursor_seq = std::max(row->cursor_seq, cursor);
  return save_delegation(db, *row);
}

std::vector<DelegationRow> list_followed_delegations(db::Database& db) {
  auto reader = db.lock_read_connection();
  auto stmt =
      db::Statement::prepare(reader.get(), std::string("SELECT ") + kColumns +
                                               " FROM mesh_delegations WHERE state = 'following' AND "
                                               "local_job_id > 0 AND remote_job_id > 0 ORDER BY request_id");
  if (!stmt) return {};
  // A read that fails part-way gives no list: a partial one would leave some followed jobs out.
  std::vector<DelegationRow> rows;
  while (true) {
    auto has = stmt->step();
    if (!has) return {};
    if (!*has) break;
    rows.push_back(row_of(*stmt));
  }
  return rows;
}

}  // namespace sivo::mesh
