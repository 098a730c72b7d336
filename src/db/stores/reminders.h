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

}  // namespace sivo::db
