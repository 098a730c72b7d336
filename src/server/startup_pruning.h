// Start-up pruning: the four housekeeping steps that run before anything is served, in this order:
// change-log retention, the reap of devices not seen for long, the prune of conversations that
// never got a message, and switching off one-off tasks whose time passed while the node was down.
// Each step prints what it did in one line; a failing step prints why and the next one runs.
#pragma once

#include <chrono>
#include <string_view>

#include "core/env.h"

namespace sivo::db {
class Database;
}

namespace sivo::server {

// The newest change-log rows every prune keeps, whatever their age.
inline constexpr int64_t kSyncLogRowsAlwaysKept = 5000;
// A device seen within this many days still needs the change log since its last sighting.
inline constexpr int64_t kActiveDeviceDays = 120;
// A one-off task whose time lies further back than this is missed, not late.
inline constexpr std::chrono::seconds kMissedOneOffAfter{3600};

void prune_at_startup(db::Database& db, const Env& env, std::string_view this_device_id,
                      std::chrono::system_clock::time_point now);

// SIVO_SYNC_LOG_RETENTION_DAYS (45): rows older than the retention window and than the oldest
// sighting of a recently active device go, except the newest kSyncLogRowsAlwaysKept.
void prune_sync_log(db::Database& db, const Env& env);
// SIVO_DEVICE_TTL_DAYS (180): device rows not seen within the window go; this device and a device
// holding a live grant (not revoked, not expired at `now`) stay, since their tokens still work.
void reap_unseen_devices(db::Database& db, const Env& env, std::string_view this_device_id,
                         std::chrono::system_clock::time_point now);
// SIVO_EMPTY_CONVO_TTL_HOURS (24): conversations idle that long without a single message go, with
// everything that hangs on them.
void prune_empty_conversations(db::Database& db, const Env& env);
// Enabled one-off tasks ("once:<RFC 3339>") that never ran and whose time lies more than
// kMissedOneOffAfter before `now` are switched off.
void disable_missed_one_off_tasks(db::Database& db, std::chrono::system_clock::time_point now);

}  // namespace sivo::server
