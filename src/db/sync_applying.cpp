#include "db/sync_applying.h"

namespace sivo::db {
namespace {

void sivo_sync_applying(sqlite3_context* context, int /*argc*/, sqlite3_value** /*argv*/) {
  sqlite3_result_int(context, sync_applying_depth().load() > 0 ? 1 : 0);
}

}  // namespace

std::atomic<int32_t>& sync_applying_depth() {
  static std::atomic<int32_t> depth{0};
  return depth;
}

int register_sync_applying_function(sqlite3* connection) {
  return sqlite3_create_function_v2(connection, "sivo_sync_applying", 0, SQLITE_UTF8, nullptr,
                                    &sivo_sync_applying, nullptr, nullptr, nullptr);
}

}  // namespace sivo::db
