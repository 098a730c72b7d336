#include "db/stores/sync_snapshot.h"

#include "core/json.h"
#include "db/row_reading.h"
#include "db/settings_store.h"
#include "db/statement.h"

namespace sivo::db {

nlohmann::json list_account_memory_for_sync(Database& db, const RequestContext* ctx, int64_t limit) {
  nlohmann::json list = nlohmann::json::array();
  auto reader = db.lock_read_connection();
  auto stmt = Statement::prepare(
      reader.get(),
      "SELECT key, value, COALESCE(type, 'fact'), pinned, agent_id, updated_at FROM memory "
      "WHERE user_id = ?1 ORDER BY updated_at DESC, id DESC LIMIT ?2");
  if (!stmt) return list;
  stmt->bind(1, current_account_id(ctx)).bind(2, limit);
  each_row(*stmt, [&](const Statement& row) {
    list.push_back({{"key", row.column_text(0)},
                    {"value", row.column_text(1)},
                    {"type", row.column_text(2)},
                    {"pinned", row.column_int64(3) != 0},
                    {"agent_id", row.column_text(4)},
                    {"updated_at", row.column_text(5)}});
  });
  return list;
}

nlohmann::json read_json_list_setting(Database& db, const RequestContext* ctx, std::string_view key) {
  const auto stored = get_setting(db, ctx, kOwnerAccountId, key);
  if (!stored) return nlohmann::json::array();
  auto parsed = parse_json(*stored);
  return parsed && parsed->is_array() ? std::move(*parsed) : nlohmann::json::array();
}

}  // namespace sivo::db
