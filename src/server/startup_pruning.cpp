#include "server/startup_pruning.h"

#include <fmt/format.h>

#include <charconv>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "core/time.h"
#include "db/database.h"
#include "db/statement.h"
#include "db/stores/conversation_delete.h"

namespace sivo::server {
namespace {

// A whole-number setting: unset or not a signed 64-bit number gives the default (a number beyond
// that range too: clamped, a huge negative one would skip the step); 0 or below skips the step.
int64_t step_setting(const Env& env, std::string_view name, int64_t fallback) {
  const auto value = env::trimmed(env, name);
  if (!value || value->empty()) return fallback;
  std::string_view digits = *value;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '-') return fallback;
  }
  int64_t n = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return error == std::errc() && end == digits.data() + digits.size() ? n : fallback;
}

}  // namespace

void prune_sync_log(db::Database& db, const Env& env) {
  const int64_t days = step_setting(env, "SIVO_SYNC_LOG_RETENTION_DAYS", 45);
  if (days <= 0) return;
  auto writer = db.lock_database_connection();
  // Everything from the smallest seq of the newest rows on is kept; a failed read keeps all.
  int64_t keep_from = 0;
  if (auto newest = db::Statement::prepare(
          writer.get(),
          "SELECT COALESCE(MIN(seq), 0) FROM (SELECT seq FROM sync_log ORDER BY seq DESC LIMIT ?1)")) {
    newest->bind(1, kSyncLogRowsAlwaysKept);
    if (auto row = newest->step(); row && *row) keep_from = newest->column_int64(0);
  }
  const auto skipped = [](const std::string& why) { log::err("[Sync] sync_log prune skipped: " + why); };
  auto cutoff_stmt = db::Statement::prepare(
      writer.get(),
      "SELECT MIN(d) FROM (SELECT datetime('now', '-' || ?1 || ' days') AS d UNION ALL "
      "SELECT COALESCE(MIN(last_seen), datetime('now')) FROM devices "
      "WHERE last_seen > datetime('now', '-' || ?2 || ' days'))");
  if (!cutoff_stmt) return skipped(cutoff_stmt.error().message);
  cutoff_stmt->bind(1, days).bind(2, kActiveDeviceDays);
  auto cutoff_row = cutoff_stmt->step();
  if (!cutoff_row) return skipped(cutoff_row.error().message);
  const std::string cutoff = *cutoff_row ? cutoff_stmt->column_text(0) : std::string();
  auto remove = db::Statement::prepare(writer.get(), "DELETE FROM sync_log WHERE created_at < ?1 AND seq < ?2");
  if (!remove) return skipped(remove.error().message);
  remove->bind(1, std::string_view(cutoff)).bind(2, keep_from);
  if (auto done = remove->run(); !done) return skipped(done.error().message);
  if (const int64_t n = remove->changes(); n > 0)
    log::out(fmt::format("[Sync] pruned {} sync_log row(s) older than {}d (kept everything an active device "
                         "still needs)",
                         n, days));
}

void reap_unseen_devices(db::Database& db, const Env& env, std::string_view this_device_id,
                         std::chrono::system_clock::time_point now) {
  const int64_t days = step_setting(env, "SIVO_DEVICE_TTL_DAYS", 180);
  if (days <= 0) return;
  auto writer = db.lock_database_connection();
  auto remove = db::Statement::prepare(
      writer.get(),
      "DELETE FROM devices WHERE (last_seen IS NULL OR last_seen < datetime('now', '-' || ?1 || ' days')) "
      "AND device_id <> ?2 AND NOT EXISTS (SELECT 1 FROM device_grants g WHERE g.device_id = devices.device_id "
      "AND g.revoked_at <= 0 AND (g.expires_at <= 0 OR g.expires_at > ?3))");
  if (!remove) return log::err("[Sync] device reap skipped: " + remove.error().message);
  remove->bind(1, days).bind(2, this_device_id).bind(3, unix_seconds(now));
  if (auto done = remove->run(); !done) return log::err("[Sync] device reap skipped: " + done.error().message);
  if (const int64_t n = remove->changes(); n > 0)
    log::out(fmt::format("[Sync] reaped {} device row(s) not seen in {}d", n, days));
}

void prune_empty_conversations(db::Database& db, const Env& env) {
  const int64_t hours = step_setting(env, "SIVO_EMPTY_CONVO_TTL_HOURS", 24);
  if (hours <= 0) return;
  std::vector<int64_t> ids;
  {
    auto writer = db.lock_database_connection();
    auto list = db::Statement::prepare(
        writer.get(),
        "SELECT c.id FROM conversations c WHERE c.updated_at < datetime('now', '-' || ?1 || ' hours') "
        "AND NOT EXISTS (SELECT 1 FROM messages m WHERE m.conversation_id = c.id)");
    if (!list) return log::err("[Sync] empty-conversation prune skipped: " + list.error().message);
    list->bind(1, hours);
    for (;;) {
      auto row = list->step();
      if (!row) return log::err("[Sync] empty-conversation prune skipped: " + row.error().message);
      if (!*row) break;
      ids.push_back(list->column_int64(0));
    }
  }
  // The cascade takes the writer itself, one conversation at a time.
  int64_t deleted = 0;
  for (int64_t id : ids)
    if (db::delete_conversation_cascade(db, id)) ++deleted;
  if (deleted > 0) log::out(fmt::format("[Sync] pruned {} empty conversation shell(s) idle >{}h", deleted, hours));
}

void disable_missed_one_off_tasks(db::Database& db, std::chrono::system_clock::time_point now) {
  auto writer = db.lock_database_connection();
  auto list = db::Statement::prepare(
      writer.get(),
      "SELECT id, schedule FROM tasks WHERE enabled = 1 AND last_run IS NULL AND schedule LIKE 'once:%'");
  if (!list) return;
  const int64_t cutoff = unix_seconds(now - kMissedOneOffAfter);
  std::vector<int64_t> missed;
  for (;;) {
    auto row = list->step();
    if (!row) return;
    if (!*row) break;
    const std::string schedule = list->column_text(1);
    const auto due = parse_rfc3339_unix(std::string_view(schedule).substr(5));
    if (due && *due < cutoff) missed.push_back(list->column_int64(0));
  }
  auto disable = db::Statement::prepare(writer.get(), "UPDATE tasks SET enabled = 0 WHERE id = ?1");
  if (!disable) return;
  int64_t count = 0;
  for (int64_t id : missed) {
    disable->bind(1, id);
    if (disable->run()) ++count;
    disable->reset();
  }
  if (count > 0)
    log::out(fmt::format("[Tasks] {} one-off task(s) whose time had long passed were never run - marked missed, "
                         "not pending",
                         count));
}

void prune_at_startup(db::Database& db, const Env& env, std::string_view this_device_id,
                      std::chrono::system_clock::time_point now) {
  prune_sync_log(db, env);
  reap_unseen_devices(db, env, this_device_id, now);
  prune_empty_conversations(db, env);
  disable_missed_one_off_tasks(db, now);
}

}  // namespace sivo::server
