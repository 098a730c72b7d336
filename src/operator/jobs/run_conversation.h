// The observable conversation of a server-side operator run: its conversation row (of the
// "operator" type), its operator session row and the stored "op_run_started" event that heads the
// run panel, and the short title shown for the run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sivo::server {
struct AppState;
}
namespace sivo::db {
class Database;
}

namespace sivo::operator_ {

// Where a run's observable conversation is kept: the node's database (none: nothing is kept) and
// this device's id, which the session rows and the start event carry. The node's state converts
// to it, so a caller that holds the state passes the state.
struct RunConversationRows {
  RunConversationRows(server::AppState& state);  // converts: callers pass the node's state
  db::Database* database;
  const std::string& device_id;
};

// Makes the conversation for the account and records the run's start in it; the conversation id,
// or 0 when nothing could be made. Blocking (database writes).
int64_t create_operator_run_conversation(RunConversationRows rows, int64_t account_id, std::string_view task,
                                         std::string_view session_id, std::string_view source,
                                         std::optional<uint64_t> job_id);
// Records the run's session row and start event in an existing conversation; the conversation id,
// or 0 when nothing was recorded.
int64_t record_observable_run_start(RunConversationRows rows, int64_t conversation_id, std::string_view task,
                                    std::string_view session_id, std::string_view source,
                                    std::optional<uint64_t> job_id);
// The run's short title: politeness openers dropped, cut at the first separator past byte 11, 64
// characters at most, first letter upper-cased; "Operator task" when nothing is left.
std::string derive_operator_task_title(std::string_view task);

}  // namespace sivo::operator_
