#include "db/memory/memory_entries.h"

#include <string>

#include "core/text.h"
#include "db/memory/memory_embeddings.h"
#include "db/memory/memory_model.h"
#include "db/memory/memory_term_index.h"
#include "db/statement.h"
#include "db/sync_applying.h"

namespace sivo::db {
namespace {

constexpr int kHistoryKept = 5;

// Keeps the old value when the new one differs; the bound of five is per account and key.
void record_superseded_value(ConnectionGuard& writer, int64_t account, std::string_view agent,
                             std::string_view key, std::string_view new_value) {
  auto read = Statement::prepare_cached(
      writer, "SELECT value FROM memory WHERE user_id = ?1 AND agent_id = ?2 AND key = ?3");
  if (!read) return;
  read->bind(1, account).bind(2, agent).bind(3, key);
  auto row = read->step();
  if (!row || !*row) return;
  const std::string old_value = read->column_text(0);
  read.value().reset();
  if (old_value == new_value) return;
  ensure_memory_history_table(writer);
  if (auto insert = Statement::prepare(
          writer.get(),
          "INSERT INTO memory_history (user_id, agent_id, key, old_value) VALUES (?1, ?2, ?3, ?4)")) {
    insert->bind(1, account).bind(2, agent).bind(3, key).bind(4, std::string_view(old_value));
    (void)insert->run();
  }
  if (auto prune = Statement::prepare(writer.get(),
                                      "DELETE FROM memory_history WHERE user_id = ?1 AND key = ?2 AND id NOT "
                                      "IN (SELECT id FROM memory_history "
                                      "WHERE user_id = ?1 AND key = ?2 ORDER BY id DESC LIMIT ?3)")) {
    prune->bind(1, account).bind(2, key).bind(3, kHistoryKept);
    (void)prune->run();
  }
}

}  // namespace

void ensure_memory_history_table(ConnectionGuard& writer) {
  exec_guarded(
      writer.get(),
      "CREATE TABLE IF NOT EXISTS memory_history (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT "
      "NULL DEFAULT 1, agent_id TEXT NOT NULL DEFAULT 'global', key TEXT NOT NULL, old_value TEXT NOT NULL, "
      "superseded_at TEXT NOT NULL DEFAULT (datetime('now')));"
      "CREATE INDEX IF NOT EXISTS idx_memory_history_key ON memory_history(user_id, key);");
}

Result<int64_t> save_memory_entry(const MemoryAccess& m, int64_t account_id, std::string_view agent_id,
                                  const std::optional<std::string>& key, std::string_view value,
                                  std::string_view type, bool pinned, MemorySaveOrigin origin) {
  const int64_t account = m.resolve(account_id);
  const std::string_view trimmed = text::trim(value);
  if (trimmed.empty()) return fail("memory value is empty");
  const std::string stored = truncate_utf8_bytes(trimmed, kMemoryValueMaxBytes);
  const std::string canonical = normalize_memory_type(type);
  std::string entry_key = key ? std::string(text::trim(*key)) : std::string();
  if (entry_key.empty()) entry_key = derived_memory_key(canonical, stored);
  if (text::char_count(entry_key) > kMemoryKeyMaxChars) return fail("memory key is too long");
  const std::string agent = agent_id.empty() ? std::string("global") : std::string(agent_id);

  int64_t id = 0;
  {
    auto writer = m.db.lock_database_connection();
    record_superseded_value(writer, account, agent, entry_key, stored);
    // A user's own save also lifts a demotion: what they state now is what they mean.
    const char* upsert_sql =
        origin == MemorySaveOrigin::User
            ? "INSERT INTO memory (user_id, agent_id, key, value, type, pinned, updated_at) VALUES (?1, ?6, "
              "?2, "
              "?3, ?4, ?5, datetime('now')) ON CONFLICT(user_id, agent_id, key) DO UPDATE SET value = "
              "excluded.value, type = excluded.type, pinned = excluded.pinned, updated_at = datetime('now'), "
              "trust = MAX(trust, 100)"
            : "INSERT INTO memory (user_id, agent_id, key, value, type, pinned, updated_at) VALUES (?1, ?6, "
              "?2, "
              "?3, ?4, ?5, datetime('now')) ON CONFLICT(user_id, agent_id, key) DO UPDATE SET value = "
              "excluded.value, type = excluded.type, pinned = excluded.pinned, updated_at = datetime('now')";
    auto upsert = Statement::prepare_cached(writer, upsert_sql);
    if (!upsert) return fail(upsert.error().message);
    upsert->bind(1, account).bind(2, std::string_view(entry_key)).bind(3, std::string_view(stored));
    upsert->bind(4, std::string_view(canonical)).bind(5, pinned ? 1 : 0).bind(6, std::string_view(agent));
    if (auto status = upsert->run(); !status) return fail(status.error().message);
    auto lookup = Statement::prepare_cached(
        writer, "SELECT id FROM memory WHERE user_id = ?1 AND agent_id = ?2 AND key = ?3");
    if (!lookup) return fail(lookup.error().message);
    lookup->bind(1, account).bind(2, std::string_view(agent)).bind(3, std::string_view(entry_key));
    auto row = lookup->step();
    if (!row) return fail(row.error().message);
    if (!*row) return fail("memory entry vanished after its save");
    id = lookup->column_int64(0);
    lookup->reset();
    // The word index takes in this save (and whatever else is queued) while the writer is held.
    (void)refresh_memory_term_index(writer, 256);
  }
  apply_memory_lease(m.db, id, memory_lease_days(canonical, pinned, is_durable_memory_key(entry_key)));
  insert_memory_embedding(m, account, agent, id, entry_key, stored);
  return id;
}

Result<int64_t> upsert_global_memory(const MemoryAccess& m, int64_t account_id,
                                     const std::optional<std::string>& key, std::string_view value,
                                     std::string_view type, bool pinned, MemorySaveOrigin origin) {
  return save_memory_entry(m, account_id, "global", key, value, type, pinned, origin);
}

Result<int64_t> remember_global_fact(const MemoryAccess& m, int64_t account_id,
                                     const std::optional<std::string>& key, std::string_view value,
                                     std::string_view type, MemorySaveOrigin origin) {
  return upsert_global_memory(m, account_id, key, value, type, false, origin);
}

void apply_memory_lease(Database& db, int64_t memory_id, std::optional<uint32_t> base_days) {
  auto writer = db.lock_database_connection();
  SyncApplyingScope quiet(db);
  if (!base_days) {
    if (auto clear = Statement::prepare(writer.get(),
                                        "UPDATE memory SET ttl_at = NULL, lease_days = NULL WHERE id = ?1")) {
      clear->bind(1, memory_id);
      (void)clear->run();
    }
    return;
  }
  int64_t recalls = 0;
  if (auto read = Statement::prepare(writer.get(), "SELECT recall_count FROM memory WHERE id = ?1")) {
    read->bind(1, memory_id);
    auto row = read->step();
    if (row && *row) recalls = read->column_int64(0);
  }
  const uint32_t days = leased_days(*base_days, recalls);
  if (auto update = Statement::prepare(
          writer.get(), "UPDATE memory SET ttl_at = datetime('now', ?2), lease_days = ?3 WHERE id = ?1")) {
    update->bind(1, memory_id)
        .bind(2, "+" + std::to_string(days) + " days")
        .bind(3, static_cast<int64_t>(*base_days));
    (void)update->run();
  }
}

}  // namespace sivo::db
