// sync_applying_depth: the process-wide counter that code raises around writes that must not be
// journalled for the account's other devices (changes applied from a paired device, bookkeeping
// writes such as recall counts and leases). The replication triggers ask for it through the SQL
// function sivo_sync_applying(), which is 1 while the counter is above 0.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>

namespace sivo::db {

// The counter itself. Change it only through SyncApplyingScope; tests may store 0 to reset it.
std::atomic<int32_t>& sync_applying_depth();

// Raises the counter for its lifetime, so the raise and the lower always pair up.
class SyncApplyingScope {
 public:
  SyncApplyingScope() { sync_applying_depth().fetch_add(1); }
  ~SyncApplyingScope() { sync_applying_depth().fetch_sub(1); }
  SyncApplyingScope(const SyncApplyingScope&) = delete;
  SyncApplyingScope& operator=(const SyncApplyingScope&) = delete;
};

// Registers sivo_sync_applying() on a connection. Not deterministic, so SQLite asks on every use.
int register_sync_applying_function(sqlite3* connection);

}  // namespace sivo::db
