// The chat-priority window a chat turn asks running operator runs to give way to: the settings
// rows `operator_chat_priority_pending` and `operator_chat_priority_until_ms`, kept per account
// (the chat side writes them for its own account), so a run yields only to its own account's chat
// and another account's messages never stall it. A run reads the window at a step boundary, waits
// it out, and clears it unless a newer window was asked for meanwhile. Blocking database work.
#pragma once

#include <cstdint>
#include <optional>

namespace sivo::db {
class Database;
}

namespace sivo::operator_::run_gates {

// The deadline (Unix ms) a run of the account should pause until, when the pending row is exactly
// "1", "true", "yes" or "on" and the deadline lies ahead of `now_ms`. A pending window whose
// deadline is missing, unreadable or past is cleared ("false", "0"); any other pending word is
// left alone and means no pause.
std::optional<int64_t> chat_priority_deadline(db::Database& db, int64_t account_id, int64_t now_ms);

// After a pause until `deadline_ms`: the window is cleared unless the stored deadline was moved
// past it meanwhile (a newer request, honoured at the next step). True when it was cleared.
bool finish_chat_priority_pause(db::Database& db, int64_t account_id, int64_t deadline_ms);

}  // namespace sivo::operator_::run_gates
