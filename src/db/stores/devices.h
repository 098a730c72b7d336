// This account's devices: the devices row of a device, and the repair of a device name that was
// saved as a placeholder (for example the host name "localhost" before the real name was known).
//
// Accounts: the account id passes through resolve_account_id with the caller's RequestContext, so
// account 1 means whoever is current (the owner when `ctx` is null).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/request_context.h"
#include "core/result.h"
#include "db/database.h"

namespace sivo::db {

// True for names that say nothing: empty after trimming, or (trimmed, lower-cased) "localhost",
// "unknown", "null", "none", "(none)", "nil", "android", "device", "sivo", "n/a", or beginning
// with "localhost.".
bool is_placeholder_device_name(std::string_view name);

// Inserts the device's row, or for a known device_id of the same account moves last_seen to now
// and replaces its capabilities and name (created_at stays). False, with nothing changed, when the
// device_id is another account's row: no account renames another's device. The error is SQLite's
// message.
Result<bool> upsert_device_row(Database& db, const RequestContext* ctx, int64_t account_id,
                               std::string_view device_id, std::string_view name,
                               std::string_view capabilities);

// A device seen (a probe answered, a pairing made): inserts its row with empty capabilities, or
// for a known device_id of the same account moves last_seen to now and takes the name, keeping the
// capabilities it reported itself. An empty or blank id does nothing. False when nothing changed
// (a blank id, another account's row); the error is SQLite's message.
Result<bool> insert_device_row(Database& db, const RequestContext* ctx, int64_t account_id,
                               std::string_view device_id, std::string_view name);

// The node's own row at start: written for the owner whoever held the id before, so the row of
// this device is the owner's alone. The error is SQLite's message.
Status upsert_own_device_row(Database& db, int64_t owner_id, std::string_view device_id,
                             std::string_view name, std::string_view capabilities);

// When `device_name` is a real name: replaces a placeholder saved in the device_name setting
// (saying so on standard output) and a placeholder name in the devices row of `device_id`.
// Failures are ignored.
void repair_device_name(Database& db, const RequestContext* ctx, int64_t account_id,
                        std::string_view device_id, std::string_view device_name);

struct DeviceListRow {
  std::string device_id;
  std::string name;
  std::string capabilities;
  std::string last_seen;
};

// The account's devices as the device list shows them: not the row named `own_name`; of rows of one
// name only the most recently seen (all of them on a tie); a row whose name contains "127.0.0.1"
// only while seen within seven days; newest contact first. The error is SQLite's message.
Result<std::vector<DeviceListRow>> list_account_devices(Database& db, int64_t account_id,
                                                        std::string_view own_name);

// When each of the account's devices was last seen: (device_id, name, last_seen) of every row with
// a last_seen, newest first (capabilities left empty). The error is SQLite's message.
Result<std::vector<DeviceListRow>> list_device_sightings(Database& db, int64_t account_id);

}  // namespace sivo::db
