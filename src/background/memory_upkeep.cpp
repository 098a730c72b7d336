#include "background/memory_upkeep.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/redact.h"
#include "core/text.h"
#include "db/memory/memory_model.h"
#include "db/memory/memory_schema.h"
#include "db/statement.h"
#include "memory/app_librarian.h"
#include "memory/inbox_triage.h"
#include "memory/librarian.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::background {
namespace {

int64_t newest_message_id(db::Database& db) {
  auto reader = db.lock_read_connection();
  auto read = db::Statement::prepare(reader.get(), "SELECT COALESCE(MAX(id), 0) FROM messages");
  if (!read) return 0;
  auto row = read->step();
  return row && *row ? read->column_int64(0) : 0;
}

// Unfiled entries, pending inbox items and expired leases: whether there is anything to do.
bool memory_upkeep_has_work(db::Database& db, int64_t account_id) {
  auto writer = db.lock_database_connection();
  db::ensure_memory_store_tables(writer);
  auto any = [&](const char* sql, bool bind_account) {
    auto read = db::Statement::prepare(writer.get(), sql);
    if (!read) return false;
    if (bind_account) read->bind(1, account_id);
    auto row = read->step();
    return row && *row;
  };
  return any("SELECT 1 FROM memory WHERE section_id IS NULL AND user_id = ?1 LIMIT 1", true) ||
         any("SELECT 1 FROM memory_inbox WHERE status = 'pending' AND judged_at IS NULL LIMIT 1", false) ||
         any("SELECT 1 FROM memory WHERE user_id = ?1 AND pinned = 0 AND ttl_at IS NOT NULL AND ttl_at <= "
             "datetime('now') LIMIT 1",
             true);
}

}  // namespace

int64_t let_go_of_expired_memories(db::Database& db, int64_t account_id) {
  struct Expired {
    int64_t id;
    std::string type, ttl_at;
    std::optional<int64_t> days_since_recall;
    std::string opening;  // the first 80 characters of the value, for the log
  };
  std::vector<Expired> expired;
  int64_t deleted = 0;
  {
    auto writer = db.lock_database_connection();
    auto read = db::Statement::prepare(
        writer.get(),
        "SELECT id, key, value, type, pinned, ttl_at, CAST(julianday('now') - julianday(last_recalled_at) AS "
        "INTEGER) FROM memory WHERE user_id = ?1 AND pinned = 0 AND ttl_at IS NOT NULL AND ttl_at <= "
        "datetime('now') ORDER BY ttl_at ASC");
    if (!read) return 0;
    read->bind(1, account_id);
    while (true) {
      auto row = read->step();
      if (!row || !*row) break;
      const std::optional<int64_t> days =
          read->column_is_null(6) ? std::nullopt : std::optional<int64_t>(read->column_int64(6));
      // The person's own facts stay, and so does a memory recalled within the last month.
      if (db::is_durable_memory_key(read->column_text(1)) || (days && *days < 31)) continue;
      expired.push_back({read->column_int64(0), db::normalize_memory_type(read->column_text(3)),
                         read->column_text(5), days, text::utf8_prefix_chars(read->column_text(2), 80)});
    }
    auto vectors = db::Statement::prepare(writer.get(), "DELETE FROM memory_embeddings WHERE memory_id = ?1");
    auto rows = db::Statement::prepare(writer.get(), "DELETE FROM memory WHERE id = ?1");
    for (const Expired& e : expired) {
      if (vectors) {
        vectors->reset();
        vectors->bind(1, e.id);
        (void)vectors->run();
      }
      if (!rows) continue;
      rows->reset();
      rows->bind(1, e.id);
      if (rows->run()) deleted += rows->changes();
    }
  }
  if (deleted > 0) {
    for (size_t i = 0; i < expired.size() && i < 10; ++i) {
      const Expired& e = expired[i];
      const std::string used =
          e.days_since_recall ? fmt::format("{} days ago", *e.days_since_recall) : std::string("never");
      // A key or password the memory held is masked before its words reach the log.
      const std::string words = redact::mask_secrets_in_text(redact::redact_sensitive_lines(e.opening));
      log::out(fmt::format("[Sivo] Librarian let go of memory {} ({}, lease ran out {}, last used {}): {}", e.id,
                           e.type, e.ttl_at, used, words));
    }
    log::out(fmt::format("[Sivo] Librarian let go of {} memories whose lease had run out", deleted));
  }
  return deleted;
}

bool memory_upkeep_check(MemoryUpkeepGate& gate, db::Database& db, int64_t account_id,
                         std::chrono::steady_clock::time_point now, const memory::LibrarianServices* librarian) {
  const int64_t newest = newest_message_id(db);
  if (!gate.last_seen_message || newest != *gate.last_seen_message) {
    gate.last_seen_message = newest;
    gate.quiet_checks = 0;
    return false;
  }
  if (gate.quiet_checks < kMemoryUpkeepQuietChecks) ++gate.quiet_checks;
  if (gate.quiet_checks < kMemoryUpkeepQuietChecks) return false;
  if (gate.last_run && now - *gate.last_run < kMemoryUpkeepRunGap) return false;
  if (!memory_upkeep_has_work(db, account_id)) return false;
  memory::InboxTriageCounts judged;
  uint32_t filed = 0;
  if (librarian) {
    judged = memory::triage_memory_inbox(*librarian);
    filed = memory::run_memory_librarian(*librarian);
  }
  (void)let_go_of_expired_memories(db, account_id);
  gate.last_run = now;
  if (judged.kept + judged.dropped > 0)
    log::out(fmt::format("[Sivo] Librarian judged {} new memories while the app was idle: kept {}, dropped {}",
                         judged.kept + judged.dropped, judged.kept, judged.dropped));
  if (filed > 0) log::out(fmt::format("[Sivo] Librarian filed {} memories while the app was idle", filed));
  return true;
}

boost::asio::awaitable<void> run_memory_upkeep(std::shared_ptr<server::AppState> state,
                                               server::TaskScope& scope) {
  const std::shared_ptr<db::Database> db = state->database;
  if (!db) co_return;
  const int64_t account = scope.owner();
  RequestContext ctx;
  ctx.account_id = account;
  MemoryUpkeepGate gate;
  while (true) {
    const bool go_on = co_await scope.sleep(kMemoryUpkeepCheckGap);
    if (!go_on) co_return;
    const auto now = scope.clock().steady_now();
    // The coroutine waits for the check, so the gate is not shared meanwhile.
    auto one_check = [state, db, account, now, &gate, &ctx] {
      const memory::LibrarianServices librarian = memory::app_librarian_services(*state, &ctx);
      return memory_upkeep_check(gate, *db, account, now, &librarian);
    };
    (void)co_await server::run_blocking_work(*state, std::move(one_check));
  }
}

}  // namespace sivo::background
