// The task an operator run of a chat receives: what the conversation has already said and settled,
// then the request, then the exact names and values the person gave that the artifact must carry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sivo::db {
class Database;
}

namespace sivo::operator_ {

// The task unchanged when not enabled, for a conversation id below 1, or for a conversation that is
// not the account's; otherwise the shared context (12 newest messages), the distilled state (80
// newest, 3000 characters), "## Operator request" with the task and, after it, the must-appear list
// (addresses, names after "called"/"named"/"call it"/"name it", quoted literals). Blocking; a failed
// read drops only the block it feeds.
std::string enrich_operator_task_with_conversation(db::Database& db, int64_t account_id, bool enabled,
                                                   int64_t conversation_id, const std::string& task);

}  // namespace sivo::operator_
