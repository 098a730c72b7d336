#include "db/stores/device_grants.h"

#include <algorithm>

#include "db/row_reading.h"
#include "db/statement.h"
#include "db/statement_run.h"

namespace sivo::db {

Status insert_device_grant(Database& db, const NewDeviceGrant& grant) {
  auto writer = db.lock_database_connection();
  return run_statement(writer.get(),
                       "INSERT INTO device_grants (grant_id, user_id, device_id, audience, label, "
                       "issued_at, last_used_at, expires_at, revoked_at) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7, 0)",
                       grant.grant_id, grant.user_id, grant.device_id, grant.audience, grant.label, grant.now,
                       grant.now + kGrantEnrolmentWindowSeconds);
}

Result<std::optional<DeviceGrantRow>> find_device_grant(Database& db, std::string_view grant_id) {
  // On the writer, so a revocation that just committed is always seen.
  auto writer = db.lock_database_connection();
  auto select = Statement::prepare_cached(
      writer, "SELECT device_id, audience, expires_at, revoked_at, user_id FROM device_grants WHERE grant_id = ?1");
  if (!select) return std::unexpected(select.error());
  select->bind(1, grant_id);
  auto row = select->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<DeviceGrantRow>{};
  return std::optional<DeviceGrantRow>{DeviceGrantRow{select->column_text(0), select->column_text(1),
                                                      select->column_int64(2), select->column_int64(3),
                                                      select->column_int64(4)}};
}

bool device_grant_is_live(const DeviceGrantRow& row, int64_t now) {
  if (row.revoked_at > 0) return false;
  return row.expires_at <= 0 || row.expires_at > now;
}

Status revoke_user_device_grants(Database& db, int64_t user_id, int64_t now,
                                 std::optional<std::string_view> keep_audience) {
  auto writer = db.lock_database_connection();
  auto update = Statement::prepare(writer.get(),
                                   "UPDATE device_grants SET revoked_at = ?2 WHERE user_id = ?1 AND revoked_at = 0 "
                                   "AND (?3 IS NULL OR audience <> ?3)");
  if (!update) return std::unexpected(update.error());
  update->bind(1, user_id).bind(2, std::max<int64_t>(now, 1));
  if (keep_audience)
    update->bind(3, *keep_audience);
  else
    update->bind(3, nullptr);
  return update->run();
}

Result<std::vector<DeviceGrantEntry>> list_user_device_grants(Database& db, int64_t user_id) {
  auto writer = db.lock_database_connection();
  auto select = Statement::prepare(writer.get(),
                                   "SELECT grant_id, device_id, audience, label, issued_at, last_used_at, "
                                   "expires_at, revoked_at FROM device_grants WHERE user_id = ?1 "
                                   "ORDER BY issued_at DESC");
  if (!select) return std::unexpected(select.error());
  select->bind(1, user_id);
  std::vector<DeviceGrantEntry> out;
  if (Status read =
          each_row_checked(*select,
                           [&](const Statement& row) {
                             out.push_back({row.column_text(0), row.column_text(1), row.column_text(2),
                                            row.column_text(3), row.column_int64(4), row.column_int64(5),
                                            row.column_int64(6), row.column_int64(7)});
                           });
      !read)
    return std::unexpected(read.error());
  return out;
}

Result<int64_t> revoke_device_grant(Database& db, std::string_view grant_id, int64_t now) {
  auto writer = db.lock_database_connection();
  auto update = Statement::prepare(
      writer.get(), "UPDATE device_grants SET revoked_at = ?2 WHERE grant_id = ?1 AND revoked_at = 0");
  if (!update) return std::unexpected(update.error());
  update->bind_in_order(grant_id, std::max<int64_t>(now, 1));
  if (auto ran = update->run(); !ran) return std::unexpected(ran.error());
  return update->changes();
}

Result<int64_t> revoke_device_grants_of(Database& db, int64_t user_id, std::string_view device_id,
                                        int64_t now, std::optional<std::string_view> audience) {
  auto writer = db.lock_database_connection();
  auto update = Statement::prepare(writer.get(),
                                   "UPDATE device_grants SET revoked_at = ?3 WHERE user_id = ?1 AND "
                                   "device_id = ?2 AND revoked_at = 0 AND (?4 IS NULL OR audience = ?4)");
  if (!update) return std::unexpected(update.error());
  update->bind_in_order(user_id, device_id, std::max<int64_t>(now, 1));
  if (audience)
    update->bind(4, *audience);
  else
    update->bind(4, nullptr);
  if (auto ran = update->run(); !ran) return std::unexpected(ran.error());
  return update->changes();
}

void touch_device_grant(Database& db, std::string_view grant_id, int64_t now) {
  auto writer = db.lock_database_connection();
  auto update = Statement::prepare_cached(writer,
                                          "UPDATE device_grants SET last_used_at = ?2, expires_at = ?3 "
                                          "WHERE grant_id = ?1 AND revoked_at = 0 AND last_used_at < ?4");
  if (!update) return;
  update->bind(1, grant_id)
      .bind(2, now)
      .bind(3, now + kGrantEnrolmentWindowSeconds)
      .bind(4, now - kGrantTouchIntervalSeconds);
  (void)update->run();
}

}  // namespace sivo::db
