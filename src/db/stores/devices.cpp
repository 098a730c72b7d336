#include "db/stores/devices.h"

#include <optional>
#include <string>

#include "core/log.h"
#include "core/text.h"
#include "db/row_reading.h"
#include "db/settings_store.h"
#include "db/statement.h"

namespace sivo::db {
namespace {

constexpr std::string_view kPlaceholderNames[] = {"localhost", "unknown", "null",   "none", "(none)",
                                                  "nil",       "android", "device", "sivo", "n/a"};

}  // namespace

bool is_placeholder_device_name(std::string_view name) {
  const std::string_view trimmed = text::trim(name);
  if (trimmed.empty()) return true;
  const std::string lower = text::ascii_lower(trimmed);
  for (std::string_view placeholder : kPlaceholderNames)
    if (lower == placeholder) return true;
  return lower.starts_with("localhost.");
}

Result<bool> upsert_device_row(Database& db, const RequestContext* ctx, int64_t account_id,
                               std::string_view device_id, std::string_view name,
                               std::string_view capabilities) {
  const int64_t account = resolve_account_id(account_id, ctx);
  auto writer = db.lock_database_connection();
  auto stmt = Statement::prepare(
      writer.get(),
      "INSERT INTO devices (user_id, device_id, name, capabilities, last_seen, created_at) "
      "VALUES (?1, ?2, ?3, ?4, datetime('now'), datetime('now')) "
      "ON CONFLICT(device_id) DO UPDATE SET last_seen = datetime('now'), "
      "capabilities = ?4, name = ?3 WHERE devices.user_id = excluded.user_id");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, account).bind(2, device_id).bind(3, name).bind(4, capabilities);
  if (auto status = stmt->run(); !status) return std::unexpected(status.error());
  return stmt->changes() > 0;
}

Result<bool> insert_device_row(Database& db, const RequestContext* ctx, int64_t account_id,
                               std::string_view device_id, std::string_view name) {
  if (text::trim(device_id).empty()) return false;
  const int64_t account = resolve_account_id(account_id, ctx);
  auto writer = db.lock_database_connection();
  auto stmt = Statement::prepare(
      writer.get(),
      "INSERT INTO devices (user_id, device_id, name, capabilities, last_seen, created_at) "
      "VALUES (?1, ?2, ?3, '{}', datetime('now'), datetime('now')) "
      "ON CONFLICT(device_id) DO UPDATE SET last_seen = datetime('now'), name = excluded.name "
      "WHERE devices.user_id = excluded.user_id");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, account).bind(2, device_id).bind(3, name);
  if (auto status = stmt->run(); !status) return std::unexpected(status.error());
  return stmt->changes() > 0;
}

Status upsert_own_device_row(Database& db, int64_t owner_id, std::string_view device_id,
                             std::string_view name, std::string_view capabilities) {
  auto writer = db.lock_database_connection();
  auto stmt = Statement::prepare(
      writer.get(),
      "INSERT INTO devices (user_id, device_id, name, capabilities, last_seen, created_at) "
      "VALUES (?1, ?2, ?3, ?4, datetime('now'), datetime('now')) "
      "ON CONFLICT(device_id) DO UPDATE SET user_id = excluded.user_id, last_seen = datetime('now'), "
      "capabilities = ?4, name = ?3");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, owner_id).bind(2, device_id).bind(3, name).bind(4, capabilities);
  return stmt->run();
}

void repair_device_name(Database& db, const RequestContext* ctx, int64_t account_id,
                        std::string_view device_id, std::string_view device_name) {
  const int64_t account = resolve_account_id(account_id, ctx);
  if (is_placeholder_device_name(device_name)) return;

  const std::optional<std::string> saved = get_setting(db, ctx, account, "device_name");
  if (saved && is_placeholder_device_name(*saved) &&
      upsert_setting(db, ctx, account, "device_name", device_name)) {
    log::out("[Sivo] This device had saved its name as " + text::quoted_escaped(*saved) + "; it is " +
             text::quoted_escaped(device_name));
  }

  const std::string_view id = text::trim(device_id);
  if (id.empty()) return;
  auto writer = db.lock_database_connection();
  auto stmt = Statement::prepare(
      writer.get(),
      "UPDATE devices SET name = ?1 WHERE device_id = ?2 AND (name IS NULL OR TRIM(name) = '' "
      "OR LOWER(TRIM(name)) = 'localhost' OR LOWER(TRIM(name)) LIKE 'localhost.%' "
      "OR LOWER(TRIM(name)) = 'unknown')");
  if (!stmt) return;
  stmt->bind(1, device_name).bind(2, id);
  (void)stmt->run();
}

Result<std::vector<DeviceListRow>> list_account_devices(Database& db, int64_t account_id,
                                                        std::string_view own_name) {
  auto reader = db.lock_read_connection();
  auto select = Statement::prepare(
      reader.get(),
      "SELECT d.device_id, d.name, d.capabilities, d.last_seen FROM devices d "
      "WHERE d.user_id = ?1 AND d.name != ?2 "
      "AND d.last_seen = (SELECT MAX(o.last_seen) FROM devices o WHERE o.user_id = d.user_id AND o.name = "
      "d.name) "
      "AND NOT (instr(d.name, '127.0.0.1') > 0 AND d.last_seen < datetime('now', '-7 day')) "
      "ORDER BY d.last_seen DESC");
  if (!select) return std::unexpected(select.error());
  select->bind(1, account_id).bind(2, own_name);
  std::vector<DeviceListRow> rows;
  if (Status read = each_row_checked(
          *select,
          [&](const Statement& row) {
            rows.push_back({row.column_text(0), row.column_text(1), row.column_text(2), row.column_text(3)});
          });
      !read)
    return std::unexpected(read.error());
  return rows;
}

Result<std::vector<DeviceListRow>> list_device_sightings(Database& db, int64_t account_id) {
  auto reader = db.lock_read_connection();
  auto select =
      Statement::prepare(reader.get(),
                         "SELECT device_id, name, last_seen FROM devices\n"
                         "                 WHERE user_id = ?1 AND last_seen IS NOT NULL AND last_seen != ''\n"
                         "                 ORDER BY last_seen DESC");
  if (!select) return std::unexpected(select.error());
  select->bind(1, account_id);
  std::vector<DeviceListRow> rows;
  if (Status read =
          each_row_checked(*select,
                           [&](const Statement& row) {
                             rows.push_back({row.column_text(0), row.column_text(1), "", row.column_text(2)});
                           });
      !read)
    return std::unexpected(read.error());
  return rows;
}

}  // namespace sivo::db
