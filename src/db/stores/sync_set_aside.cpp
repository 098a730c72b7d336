#include "db/stores/sync_set_aside.h"

#include "core/json.h"
#include "db/statement.h"
#include "db/statement_run.h"

namespace sivo::db {

Result<int64_t> set_aside_sync_change(Database& db, const SetAsidePlace& place, const nlohmann::json& change,
                                      std::string_view error) {
  auto writer = db.lock_database_connection();
  if (auto kept = run_statement(writer.get(),
                                "INSERT OR IGNORE INTO sync_set_aside (user_id, peer, peer_seq, origin, "
                                "conversation_id, change, error) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                                place.account, place.peer, place.peer_seq, place.origin, place.conversation,
                                std::string_view(dump_json(change)), error);
      !kept)
    return std::unexpected(kept.error());
  if (auto trimmed = run_statement(writer.get(),
                                   "DELETE FROM sync_set_aside WHERE user_id = ?1 AND peer = ?2 AND id NOT IN "
                                   "(SELECT id FROM sync_set_aside WHERE user_id = ?1 AND peer = ?2 ORDER BY "
                                   "id DESC LIMIT ?3)",
                                   place.account, place.peer, kMaxSetAsidePerPeer);
      !trimmed)
    return std::unexpected(trimmed.error());
  return sqlite3_changes64(writer.get());
}

bool conversation_has_set_aside_changes(Database& db, int64_t account, std::string_view origin,
                                        int64_t conversation) {
  if (conversation < 1) return false;
  auto writer = db.lock_database_connection();
  auto stmt = Statement::prepare(writer.get(),
                                 "SELECT 1 FROM sync_set_aside WHERE user_id = ?1 AND origin = ?2 AND "
                                 "conversation_id = ?3 LIMIT 1");
  if (!stmt) return false;
  stmt->bind_in_order(account, origin, conversation);
  auto row = stmt->step();
  return row && *row;
}

Result<std::vector<SetAsideChange>> read_set_aside_changes(Database& db, int64_t account,
                                                           std::string_view peer, int64_t limit) {
  auto writer = db.lock_database_connection();
  auto stmt = Statement::prepare(writer.get(),
                                 "SELECT id, peer_seq, change FROM sync_set_aside WHERE user_id = ?1 AND "
                                 "peer = ?2 ORDER BY id LIMIT ?3");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_in_order(account, peer, limit);
  std::vector<SetAsideChange> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto parsed = parse_json(stmt->column_view(2));
    if (!parsed || !parsed->is_object()) continue;
    out.push_back({stmt->column_int64(0), stmt->column_int64(1), std::move(*parsed)});
  }
  return out;
}

Status drop_set_aside_change(Database& db, int64_t id) {
  auto writer = db.lock_database_connection();
  return run_statement(writer.get(), "DELETE FROM sync_set_aside WHERE id = ?1", id);
}

}  // namespace sivo::db
