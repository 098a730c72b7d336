// The sync log: the journal through which an account's devices keep conversations, messages,
// memories, settings, tasks and operator history in step. Explicit rows (the triggers write the
// others) with their hybrid-logical-clock value, and the read side the change feed and the sync
// socket use. Every row names the account it belongs to, and the feed serves one account's rows
// only: a peer of one account never reads another account's changes.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/request_context.h"
#include "core/result.h"
#include "core/time.h"
#include "db/database.h"

namespace sivo::db {

// The most changes one page of the feed holds.
inline constexpr int64_t kSyncLogPageSize = 500;

// The larger of the clock's time in milliseconds and the largest hlc already logged plus one, so
// values never go backwards on this device even when the wall clock does.
int64_t max_sync_log_hlc(Database& db, const Clock& clock);

// Appends one sync-log row for the account with its clock value taken from max_sync_log_hlc.
// A settings row travels only for a syncable preference key (is_syncable_setting_key): any
// other key (a secret, a token, an endpoint, this device's own state) is not logged and the call
// answers success, so no caller can put such a value into the feed.
// `origin_seq` is the change's seq on its origin device `device_id` (0: this row is the origin).
Status append_sync_log(Database& db, const Clock& clock, int64_t account_id, std::string_view table_name,
                       int64_t row_id, std::string_view operation, std::string_view data,
                       std::string_view device_id, int64_t origin_seq = 0);

// The same with the clock value the row came with (a change a device pushed over the sync socket).
Status append_sync_log_at(Database& db, int64_t account_id, std::string_view table_name, int64_t row_id,
                          std::string_view operation, std::string_view data, std::string_view device_id,
                          int64_t hlc, int64_t origin_seq = 0);
// True when the account's log already holds the change that began as `origin_seq` on
// `origin_device` (it reached this device before, perhaps through another one).
bool sync_change_already_here(Database& db, int64_t account_id, std::string_view origin_device,
                              int64_t origin_seq);
// The largest hlc of the account's rows of the table whose data's "key" member equals `key`
// exactly; 0 when there is none or the read fails.
int64_t latest_hlc_for_key(Database& db, int64_t account_id, std::string_view table_name,
                           std::string_view key);

// The largest seq of the account's rows, 0 when it has none.
Result<int64_t> max_sync_log_seq(Database& db, int64_t account_id);
// The smallest seq still kept in the whole log (the start-up pruning removes older rows), 0 when
// the log is empty. A follower whose cursor lies below it - 1 has missed rows.
Result<int64_t> oldest_sync_log_seq(Database& db);

// One change of the feed: {"seq", "table", "row_id", "op", "data" (the stored JSON text, not
// parsed), "at", "device_id" ("local" when not text), "hlc" (0 when not an integer),
// "origin_seq" (the change's seq on the device it began on; the row's own seq when it began here)}.
// The account's rows with seq above `since`, in seq order, at most `limit`. A row that cannot be
// read fails the page.
Result<std::vector<nlohmann::json>> read_sync_log_page(Database& db, int64_t account_id, int64_t since,
                                                       int64_t limit = kSyncLogPageSize);

// True when `a` sorts strictly after `b`, byte by byte (date-time texts of one form compare by time).
bool text_sorts_after(std::string_view a, std::string_view b);

// Whether a copy of a memory that arrives from a peer may be written for the current account:
// nothing when it may, or the refusal text when a forget of the same key (when given) or value
// (by its hash) is newer than the copy's `written_at` (or the copy names no time). A copy written
// after the forget clears the matching tombstones. Check and clearing hold the writer throughout.
std::optional<std::string> memory_forget_refuses(Database& db, const RequestContext* ctx,
                                                 const std::optional<std::string>& key,
                                                 std::string_view value,
                                                 const std::optional<std::string>& written_at);

}  // namespace sivo::db
