// The conversation steer queue as the node keeps it: a settings value of the run's own account
// (other accounts' rows are never read), taken whole and left as "[]" under the row's lock, so a
// text posted while the run takes the queue is either taken now or kept for the next turn.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sivo::db {
class Database;
class SettingsKeyLocks;
}  // namespace sivo::db

namespace sivo::operator_::builder {

std::vector<std::string> take_steer_queue(db::Database& db, db::SettingsKeyLocks& locks, int64_t account_id,
                                          int64_t conversation_id);

// Appends one text to the account's queue of the conversation (what the chat side posts).
void post_steer_message(db::Database& db, db::SettingsKeyLocks& locks, int64_t account_id,
                        int64_t conversation_id, const std::string& text);

}  // namespace sivo::operator_::builder
