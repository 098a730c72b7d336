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

namespace sivo::operator_ {

// Makes the conversation for the account and records the run's start in it; the conversation id,
// or 0 when nothing could be made. Blocking (database writes).
int64_t create_operator_run_conversation(server::AppState& state, int64_t account_id, std::string_view task,
                                         std::string_view session_id, std::string_view source,
                                         std::optional<uint64_t> job_id);
// Records the run's session row and start event in an existing conversation; the conversation id,
// or 0 when nothing was recorded.
int64_t record_observable_run_start(server::AppState& state, int64_t conversation_id, std::string_view task,
                                    std::string_view session_id, std::string_view source,
                                    std::optional<uint64_t> job_id);
// The run's short title: politeness openers dropped, cut at the first separator past byte 11, 64
// characters at most, first letter upper-cased; "Operator task" when nothing is left.
std::string derive_operator_task_title(std::string_view task);

}  // namespace sivo::operator_
