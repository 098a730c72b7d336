#include "db/sync_applying.h"

#include "db/database.h"

namespace sivo::db {
namespace {

void sivo_sync_applying(sqlite3_context* context, int /*argc*/, sqlite3_value** /*argv*/) {
  const auto* depth = static_cast<const std::atomic<int32_t>*>(sqlite3_user_data(context));
  sqlite3_result_int(context, depth->load() > 0 ? 1 : 0);
}

}  // namespace

SyncApplyingScope::SyncApplyingScope(Database& db) : depth_(db.sync_applying_depth()) { depth_.fetch_add(1); }

int register_sync_applying_function(sqlite3* connection, const std::atomic<int32_t>* depth) {
  return sqlite3_create_function_v2(connection, "sivo_sync_applying", 0, SQLITE_UTF8,
                                    const_cast<std::atomic<int32_t>*>(depth), &sivo_sync_applying, nullptr,
                                    nullptr, nullptr);
}

}  // namespace sivo::db
