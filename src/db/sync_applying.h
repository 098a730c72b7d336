// The sync-applying depth: a counter of each database that code raises around writes that must not
// be journalled for the account's other devices (changes applied from a paired device, bookkeeping
// writes such as recall counts and leases). The replication triggers ask for it through the SQL
// function sivo_sync_applying(), which is 1 while the counter is above 0.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>

namespace sivo::db {

class Database;

// Raises the database's counter for its lifetime, so the raise and the lower always pair up.
class SyncApplyingScope {
 public:
  explicit SyncApplyingScope(Database& db);
  ~SyncApplyingScope() { depth_.fetch_sub(1); }
  SyncApplyingScope(const SyncApplyingScope&) = delete;
  SyncApplyingScope& operator=(const SyncApplyingScope&) = delete;

 private:
  std::atomic<int32_t>& depth_;
};

// Registers sivo_sync_applying() on a connection, reading `depth`. Not deterministic, so SQLite
// asks on every use.
int register_sync_applying_function(sqlite3* connection, const std::atomic<int32_t>* depth);

}  // namespace sivo::db
