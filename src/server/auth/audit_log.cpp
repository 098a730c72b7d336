#include "server/auth/audit_log.h"

#include <limits>

#include "core/redact.h"
#include "core/text.h"
#include "db/statement.h"

namespace sivo::server::auth {

void ensure_audit_log_table(db::Database& db) {
  auto guard = db.lock_database_connection();
  (void)db::exec_batch(
      guard.get(),
      "CREATE TABLE IF NOT EXISTS audit_log (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp INTEGER "
      "NOT NULL, agent_id TEXT NOT NULL, tool_name TEXT NOT NULL, args_summary TEXT NOT NULL, result "
      "TEXT NOT NULL); CREATE INDEX IF NOT EXISTS idx_audit_log_timestamp ON audit_log(timestamp "
      "DESC);");
}

std::optional<std::string> insert_audit_entry(db::Database& db, const AuditEntry& entry) {
  ensure_audit_log_table(db);
  auto guard = db.lock_database_connection();
  auto insert = db::Statement::prepare_cached(guard,
                                              "INSERT INTO audit_log (timestamp, agent_id, tool_name, "
                                              "args_summary, result) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!insert) return insert.error().message;
  insert->bind(1, entry.timestamp)
      .bind(2, std::string_view(entry.agent_id))
      .bind(3, std::string_view(entry.tool_name))
      .bind(4, std::string_view(entry.args_summary))
      .bind(5, std::string_view(entry.result));
  if (auto ran = insert->run(); !ran) return ran.error().message;
  const int64_t id = insert->last_insert_rowid();
  if (id % kAuditPruneEvery == 0) {
    const int64_t cutoff = entry.timestamp < std::numeric_limits<int64_t>::min() + kAuditRetentionSeconds
                               ? std::numeric_limits<int64_t>::min()
                               : entry.timestamp - kAuditRetentionSeconds;
    if (auto prune = db::Statement::prepare_cached(guard, "DELETE FROM audit_log WHERE timestamp < ?1")) {
      prune->bind(1, cutoff);
      (void)prune->run();
    }
  }
  return std::nullopt;
}

void write_audit_entry(db::Database& db, std::string_view agent, std::string_view tool,
                       std::string_view arguments, std::string_view result, int64_t now_unix_seconds) {
  AuditEntry entry{std::max<int64_t>(now_unix_seconds, 0), std::string(agent), std::string(tool),
                   text::utf8_prefix_chars(redact::mask_secrets_in_text(arguments), kAuditSummaryChars),
                   std::string(result)};
  (void)insert_audit_entry(db, entry);
}

void write_shell_refusal_audit(db::Database& db, std::string_view command, std::string_view reason,
                               int64_t now_unix_seconds) {
  write_audit_entry(db, "operator", "bash", std::string(command) + " | " + std::string(reason), "blocked",
                    now_unix_seconds);
}

void KeptRouteAuditEntries::add(AuditEntry entry) {
  std::lock_guard lock(mutex_);
  if (entries_.size() > kKeptRouteAuditEntries)
    entries_.erase(entries_.begin(), entries_.begin() + kDroppedRouteAuditEntries);
  entries_.push_back(std::move(entry));
}

std::vector<AuditEntry> KeptRouteAuditEntries::newest(size_t limit) const {
  std::lock_guard lock(mutex_);
  std::vector<AuditEntry> out;
  for (auto it = entries_.rbegin(); it != entries_.rend() && out.size() < limit; ++it) out.push_back(*it);
  return out;
}

void record_route_audit_entry(db::Database* db, KeptRouteAuditEntries* kept, std::string_view agent,
                              std::string_view tool, std::string_view summary, int64_t now_unix_seconds) {
  AuditEntry entry{std::max<int64_t>(now_unix_seconds, 0), std::string(agent), std::string(tool),
                   text::utf8_prefix_chars(summary, kRouteAuditSummaryChars), "ok"};
  if (db) (void)insert_audit_entry(*db, entry);
  if (kept) kept->add(std::move(entry));
}

std::optional<std::vector<AuditEntry>> read_newest_audit_entries(db::Database& db, size_t limit) {
  ensure_audit_log_table(db);
  auto guard = db.lock_database_connection();
  auto select =
      db::Statement::prepare(guard.get(),
                             "SELECT timestamp, agent_id, tool_name, args_summary, result FROM audit_log "
                             "ORDER BY timestamp DESC, id DESC LIMIT ?1");
  if (!select) return std::nullopt;
  select->bind(1, static_cast<int64_t>(limit));
  std::vector<AuditEntry> out;
  for (;;) {
    auto row = select->step();
    if (!row) return std::nullopt;
    if (!*row) break;
    out.push_back({select->column_int64(0), std::string(select->column_text(1)),
                   std::string(select->column_text(2)), std::string(select->column_text(3)),
                   std::string(select->column_text(4))});
  }
  return out;
}

}  // namespace sivo::server::auth
