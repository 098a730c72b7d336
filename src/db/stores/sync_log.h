// Explicit rows of the sync log (the triggers write the others): the hybrid-logical-clock value
// of the next row and the append itself.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/result.h"
#include "core/time.h"
#include "db/database.h"

namespace sivo::db {

// The larger of the clock's time in milliseconds and the largest hlc already logged plus one, so
// values never go backwards on this device even when the wall clock does.
int64_t max_sync_log_hlc(Database& db, const Clock& clock);

// Appends one sync-log row with its clock value taken from max_sync_log_hlc.
Status append_sync_log(Database& db, const Clock& clock, std::string_view table_name, int64_t row_id,
                       std::string_view operation, std::string_view data, std::string_view device_id);

}  // namespace sivo::db
