#include "db/sync_applying.h"

#include <algorithm>
#include <vector>

namespace sivo::db {
namespace {

// The databases the calling thread holds a mark on, once per scope (a nested scope adds one more).
thread_local std::vector<const Database*> marked;

void sivo_sync_applying(sqlite3_context* context, int /*argc*/, sqlite3_value** /*argv*/) {
  const auto* db = static_cast<const Database*>(sqlite3_user_data(context));
  sqlite3_result_int(context, std::ranges::find(marked, db) != marked.end() ? 1 : 0);
}

}  // namespace

SyncApplyingScope::SyncApplyingScope(const Database& db) : db_(&db) { marked.push_back(db_); }

SyncApplyingScope::~SyncApplyingScope() {
  if (auto it = std::ranges::find(marked.rbegin(), marked.rend(), db_); it != marked.rend())
    marked.erase(std::next(it).base());
}

int register_sync_applying_function(sqlite3* connection, const Database* db) {
  return sqlite3_create_function_v2(connection, "sivo_sync_applying", 0, SQLITE_UTF8,
                                    const_cast<Database*>(db), &sivo_sync_applying, nullptr, nullptr,
                                    nullptr);
}

}  // namespace sivo::db
