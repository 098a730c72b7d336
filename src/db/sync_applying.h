// The sync-applying mark: code that applies changes received from a paired device, and code whose
// bookkeeping writes must not travel to the account's other devices (recall counts, leases, the
// created-at backfill), raises it around those writes. The replication triggers ask for it through
// the SQL function sivo_sync_applying(), which is 1 only for a statement run by a thread that
// holds the mark on that database.
//
// The mark belongs to the thread that raised it, not to the database as a whole: every write on
// the writer connection runs on the thread that holds the writer, so the writes another request
// makes while a batch is applied (a message the person sends, a conversation they open) are still
// journalled, however long the batch holds its mark.
#pragma once

#include <sqlite3.h>

namespace sivo::db {

class Database;

// Raises the calling thread's mark on `db` for its lifetime, so the raise and the lower always
// pair up; scopes nest.
class SyncApplyingScope {
 public:
  explicit SyncApplyingScope(const Database& db);
  ~SyncApplyingScope();
  SyncApplyingScope(const SyncApplyingScope&) = delete;
  SyncApplyingScope& operator=(const SyncApplyingScope&) = delete;

 private:
  const Database* db_;
};

// Registers sivo_sync_applying() on a connection of `db`. Not deterministic, so SQLite asks on
// every use.
int register_sync_applying_function(sqlite3* connection, const Database* db);

}  // namespace sivo::db
