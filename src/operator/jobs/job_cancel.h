// Stopping the operator run that holds the live operator record: the record, the session entries
// of its session, its session row and (for a job) its job are marked cancelled, the run's flag is
// raised when asked, the closing "op_run_finished" is stored once, and the pump is kicked so the
// next queued job can start.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_ {

// The closing event it stored, or none when there was nothing to cancel (no live record, a
// terminal one, another session's or another account's). Blocking (database writes).
std::optional<nlohmann::json> cancel_operator_job(server::AppState& state, int64_t account_id,
                                                  std::optional<std::string> session_id,
                                                  int64_t conversation_id, bool stop);

// Cancels a queued job of the account before the pump takes it; false when it is not queued.
bool cancel_queued_operator_job(server::AppState& state, int64_t account_id, uint64_t job_id);

}  // namespace sivo::operator_
