// The reminders table as the reminder delivery reads and claims it: due rows of one account, oldest
// due time first, and the claim that marks a row fired before it is delivered.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"

namespace sivo::db {

class Database;

struct DueReminder {
  int64_t id = 0;
  std::string text;
};

// Unfired reminders of `user_id` due at `now_unix` or before, oldest due time first, at most `limit`.
Result<std::vector<DueReminder>> read_due_reminders(Database& db, int64_t user_id, int64_t now_unix,
                                                    int limit);

// Marks the reminder fired when no one has yet: true for the caller that claimed it, false when it
// was already fired (or is gone).
Result<bool> claim_reminder(Database& db, int64_t id);

struct PendingReminder {
  int64_t id = 0;
  std::string text;
  int64_t due_ts = 0;
  int64_t created_ts = 0;
  bool fired = false;
  std::string source;
};

// Pending reminders each account may hold at most; the list below stops there.
inline constexpr int kPendingRemindersCap = 200;

// The account's unfired reminders, earliest due first, at most kPendingRemindersCap.
Result<std::vector<PendingReminder>> list_pending_reminders(Database& db, int64_t user_id);

// Marks the account's reminder fired (also when it was already): true when the account has it.
Result<bool> dismiss_reminder(Database& db, int64_t user_id, int64_t id);

}  // namespace sivo::db
