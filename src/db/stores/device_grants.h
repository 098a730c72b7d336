// Device grants: the rows of `device_grants` that stand behind grant-bound access tokens. Insert at
// issue, the lookup every verification makes, the sliding touch that keeps a used grant alive, and
// revoking all of one user's grants.
// Times are Unix seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "db/database.h"

namespace sivo::db {

// 180 days: the first expiry after issue and after each touch.
inline constexpr int64_t kGrantEnrolmentWindowSeconds = 15'552'000;
// A grant's row is written at most once an hour however often it is used.
inline constexpr int64_t kGrantTouchIntervalSeconds = 3'600;

struct NewDeviceGrant {
  std::string grant_id;
  int64_t user_id = 1;
  std::string device_id;
  std::string audience;
  std::string label;
  int64_t now = 0;  // issued_at and last_used_at; expires_at is now + the enrolment window
};

struct DeviceGrantRow {
  std::string device_id;
  std::string audience;
  int64_t expires_at = 0;
  int64_t revoked_at = 0;
  int64_t user_id = 0;  // the account the grant was issued under
};

// One insert on the writer; the error is SQLite's message.
Status insert_device_grant(Database& db, const NewDeviceGrant& grant);

// The grant's row, nothing when there is none; the error is SQLite's message.
Result<std::optional<DeviceGrantRow>> find_device_grant(Database& db, std::string_view grant_id);

// Live: not revoked, and either without expiry or expiring after `now`.
bool device_grant_is_live(const DeviceGrantRow& row, int64_t now);

// Revokes every live grant of the user at `now` (at least 1, since 0 means live), so every token
// bound to one of them stops verifying; with `keep_audience`, the grants of that audience stay.
// The error is SQLite's message.
Status revoke_user_device_grants(Database& db, int64_t user_id, int64_t now,
                                 std::optional<std::string_view> keep_audience = std::nullopt);

struct DeviceGrantEntry {
  std::string grant_id;
  std::string device_id;
  std::string audience;
  std::string label;
  int64_t issued_at = 0;
  int64_t last_used_at = 0;
  int64_t expires_at = 0;
  int64_t revoked_at = 0;
};

// The user's grants, newest issue first. The error is SQLite's message.
Result<std::vector<DeviceGrantEntry>> list_user_device_grants(Database& db, int64_t user_id);

// Revokes one live grant by id at `now` (at least 1); the number revoked (0 or 1).
Result<int64_t> revoke_device_grant(Database& db, std::string_view grant_id, int64_t now);

// Revokes the user's live grants of one device at `now` (at least 1), of one audience or of any;
// the number revoked. The error is SQLite's message.
Result<int64_t> revoke_device_grants_of(Database& db, int64_t user_id, std::string_view device_id,
                                        int64_t now, std::optional<std::string_view> audience = std::nullopt);

// Slides the expiry of an unrevoked grant last used more than an hour before `now`. The outcome
// is not reported: a failed touch changes nothing that matters to the caller.
void touch_device_grant(Database& db, std::string_view grant_id, int64_t now);

}  // namespace sivo::db
