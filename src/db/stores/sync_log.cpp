#include "db/stores/sync_log.h"

#include <algorithm>

#include "core/json.h"
#include "core/text.h"
#include "db/memory/memory_forget.h"
#include "db/statement.h"
#include "db/stores/sync_keys.h"

namespace sivo::db {
namespace {

Result<int64_t> single_integer(Database& db, std::string_view sql, std::optional<int64_t> account) {
  auto writer = db.lock_database_connection();
  auto stmt = Statement::prepare(writer.get(), sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (account) stmt->bind(1, *account);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return *row ? stmt->column_int64(0) : 0;
}

// The key of a settings change: its data's "key" member, trimmed.
std::string settings_change_key(std::string_view data) {
  auto parsed = parse_json(data);
  if (!parsed || !parsed->is_object()) return {};
  auto it = parsed->find("key");
  if (it == parsed->end() || !it->is_string()) return {};
  return std::string(text::trim(it->get<std::string>()));
}

}  // namespace

int64_t max_sync_log_hlc(Database& db, const Clock& clock) {
  int64_t max_hlc = 0;
  {
    auto writer = db.lock_database_connection();
    if (auto stmt = Statement::prepare(writer.get(), "SELECT COALESCE(MAX(hlc), 0) FROM sync_log")) {
      auto row = stmt->step();
      if (row && *row) max_hlc = stmt->column_int64(0);
    }
  }
  const int64_t now = std::max<int64_t>(0, unix_millis(clock.system_now()));
  return std::max(now, max_hlc + 1);
}

Status append_sync_log(Database& db, const Clock& clock, int64_t account_id, std::string_view table_name,
                       int64_t row_id, std::string_view operation, std::string_view data,
                       std::string_view device_id, int64_t origin_seq) {
  if (table_name == "settings" && !is_syncable_setting_key(settings_change_key(data))) return {};
  return append_sync_log_at(db, account_id, table_name, row_id, operation, data, device_id,
                            max_sync_log_hlc(db, clock), origin_seq);
}

Status append_sync_log_at(Database& db, int64_t account_id, std::string_view table_name, int64_t row_id,
                          std::string_view operation, std::string_view data, std::string_view device_id,
                          int64_t hlc, int64_t origin_seq) {
  if (table_name == "settings" && !is_syncable_setting_key(settings_change_key(data))) return {};
  auto writer = db.lock_database_connection();
  auto stmt = Statement::prepare(writer.get(),
                                 "INSERT INTO sync_log (table_name, row_id, operation, data, device_id, hlc, "
                                 "user_id, origin_seq) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, table_name).bind(2, row_id).bind(3, operation).bind(4, data).bind(5, device_id).bind(6, hlc);
  stmt->bind(7, account_id).bind(8, origin_seq);
  return stmt->run();
}

bool sync_change_already_here(Database& db, int64_t account_id, std::string_view origin_device,
                              int64_t origin_seq) {
  if (origin_seq < 1) return false;
  auto writer = db.lock_database_connection();
  auto stmt =
      Statement::prepare(writer.get(),
                         "SELECT 1 FROM sync_log WHERE device_id = ?1 AND origin_seq = ?2 AND user_id = ?3 "
                         "LIMIT 1");
  if (!stmt) return false;
  stmt->bind(1, origin_device).bind(2, origin_seq).bind(3, account_id);
  auto row = stmt->step();
  return row && *row;
}

int64_t latest_hlc_for_key(Database& db, int64_t account_id, std::string_view table_name,
                           std::string_view key) {
  auto writer = db.lock_database_connection();
  // An exact comparison of the key member: no pattern of the key's own characters can match
  // another key.
  auto stmt =
      Statement::prepare(writer.get(),
                         "SELECT COALESCE(MAX(hlc), 0) FROM sync_log WHERE user_id = ?1 AND table_name = ?2 "
                         "AND CASE WHEN json_valid(data) THEN json_extract(data, '$.key') END = ?3");
  if (!stmt) return 0;
  stmt->bind(1, account_id).bind(2, table_name).bind(3, key);
  auto row = stmt->step();
  return row && *row ? stmt->column_int64(0) : 0;
}

Result<int64_t> max_sync_log_seq(Database& db, int64_t account_id) {
  return single_integer(db, "SELECT COALESCE(MAX(seq), 0) FROM sync_log WHERE user_id = ?1", account_id);
}

Result<int64_t> oldest_sync_log_seq(Database& db) {
  return single_integer(db, "SELECT COALESCE(MIN(seq), 0) FROM sync_log", std::nullopt);
}

Result<std::vector<nlohmann::json>> read_sync_log_page(Database& db, int64_t account_id, int64_t since,
                                                       int64_t limit) {
  auto writer = db.lock_database_connection();
  auto stmt =
      Statement::prepare(writer.get(),
                         "SELECT seq, table_name, row_id, operation, data, created_at, device_id, hlc, "
                         "origin_seq FROM sync_log WHERE user_id = ?1 AND seq > ?2 ORDER BY seq LIMIT ?3");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, account_id).bind(2, since).bind(3, std::clamp<int64_t>(limit, 1, kSyncLogPageSize));
  std::vector<nlohmann::json> page;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const bool readable = stmt->column_type(0) == SQLITE_INTEGER && stmt->column_type(2) == SQLITE_INTEGER &&
                          stmt->column_type(1) == SQLITE_TEXT && stmt->column_type(3) == SQLITE_TEXT &&
                          stmt->column_type(4) == SQLITE_TEXT && stmt->column_type(5) == SQLITE_TEXT;
    if (!readable) return std::unexpected(Error{"sync_log row " + stmt->column_text(0) + " cannot be read"});
    nlohmann::json change = nlohmann::json::object();
    change["seq"] = stmt->column_int64(0);
    change["table"] = stmt->column_text(1);
    change["row_id"] = stmt->column_int64(2);
    change["op"] = stmt->column_text(3);
    change["data"] = stmt->column_text(4);
    change["at"] = stmt->column_text(5);
    change["device_id"] = stmt->column_if_text(6).value_or("local");
    change["hlc"] = stmt->column_type(7) == SQLITE_INTEGER ? stmt->column_int64(7) : 0;
    const int64_t origin_seq = stmt->column_type(8) == SQLITE_INTEGER ? stmt->column_int64(8) : 0;
    change["origin_seq"] = origin_seq > 0 ? origin_seq : stmt->column_int64(0);
    page.push_back(std::move(change));
  }
  return page;
}

bool text_sorts_after(std::string_view a, std::string_view b) { return a.compare(b) > 0; }

std::optional<std::string> memory_forget_refuses(Database& db, const RequestContext* ctx,
                                                 const std::optional<std::string>& key,
                                                 std::string_view value,
                                                 const std::optional<std::string>& written_at) {
  const int64_t user = current_account_id(ctx);
  const std::string trimmed_key = key ? std::string(text::trim(*key)) : std::string();
  const std::string hash = hash_trimmed_text_sha256(value);
  auto writer = db.lock_database_connection();
  std::string forgotten_at;
  {
    auto stmt =
        Statement::prepare(writer.get(),
                           "SELECT forgotten_at FROM memory_tombstones WHERE user_id = ?1 AND ((?2 <> '' "
                           "AND key = ?2) OR value_hash = ?3) ORDER BY forgotten_at DESC LIMIT 1");
    if (!stmt) return std::nullopt;
    stmt->bind(1, user).bind(2, std::string_view(trimmed_key)).bind(3, std::string_view(hash));
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    forgotten_at = stmt->column_text(0);
  }
  const std::string written = written_at ? std::string(text::trim(*written_at)) : std::string();
  if (!written.empty() && text_sorts_after(written, forgotten_at)) {
    if (auto clear =
            Statement::prepare(writer.get(),
                               "DELETE FROM memory_tombstones WHERE user_id = ?1 AND ((?2 <> '' AND key = "
                               "?2) OR value_hash = ?3)")) {
      clear->bind(1, user).bind(2, std::string_view(trimmed_key)).bind(3, std::string_view(hash));
      (void)clear->run();
    }
    return std::nullopt;
  }
  return "this was forgotten on " + forgotten_at + "; a copy written " +
         (written.empty() ? std::string("at an unstated time") : written) + " is not brought back";
}

}  // namespace sivo::db
