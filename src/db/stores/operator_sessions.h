// Operator session rows: opening a run's session, finishing it (which closes the run's live
// resume states), whether a run has ended, and the sessions of a conversation. Session ids are
// trimmed in one place (normalize_session_id) and statuses compare without regard to case.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "db/database.h"

namespace sivo::db {

inline constexpr size_t kMaxSessionTitleChars = 240;
inline constexpr size_t kMaxSessionSummaryChars = 4000;

// The one form of a session id every operation stores and compares: trimmed.
std::string normalize_session_id(std::string_view session_id);

// done, complete, completed, partial, incomplete, error, failed, cancelled, canceled — in any case.
bool is_terminal_session_status(std::string_view status);

// Told when a session finishes (with its status and the redacted, cut summary): the workspace
// filing hooks in here.
using SessionFinishedHook =
    std::function<void(std::string_view session_id, std::string_view status, std::string_view summary)>;

// Inserts the session as 'running', or revives an existing id (new conversation, title and
// device; created_at and summary stay). A blank id is a successful no-op.
Status create_operator_session(Database& db, std::string_view session_id, int64_t conversation_id,
                               std::string_view title, std::string_view device_id);

// Stores the status and the redacted summary. A terminal status closes the session's live resume
// states, and those of its conversation that carry no session when no other session of it is
// still running or queued. `on_finished` runs after the writer is released.
Status finish_operator_session(Database& db, std::string_view session_id, std::string_view status,
                               std::string_view summary, const SessionFinishedHook& on_finished = {});

// True when the session's stored status is terminal; false for a blank id or on error.
bool operator_session_finished(Database& db, std::string_view session_id);

// The operator sessions of a conversation as views, oldest first (ties in id order).
Result<nlohmann::json> get_operator_sessions(Database& db, int64_t conversation_id);

struct UnfinishedOperatorSession {
  std::string id;
  std::string title;
  std::string status;
};

// The account's newest session (by creation, then insertion) whose status is not terminal;
// nothing when every session of its conversations has ended.
Result<std::optional<UnfinishedOperatorSession>> newest_unfinished_operator_session(Database& db,
                                                                                    int64_t account_id);

// The display name of a run: the known name of the workspace that files it, else its session
// row's title; nothing for a blank id, a blank name or a failed query.
std::optional<std::string> find_operator_run_name(Database& db, std::string_view id);

struct InterruptedSession {
  std::string id;
  int64_t conversation_id = 0;
};

// Marks this device's running or queued session rows "interrupted" with the summary (redacted, cut
// to 4000 characters); the rows it changed. With an account, only the rows of its conversations
// (the owner's also the rows without one): a person stops their own runs. Without one (the
// start-up pass), every account's. A blank device id changes nothing.
Result<std::vector<InterruptedSession>> interrupt_running_operator_sessions_for_device(
    Database& db, std::string_view device_id, std::string_view summary, std::optional<int64_t> account_id);

// Marks every running or queued session row of this device, and every one of the default device
// id "local", "interrupted" with the summary (redacted, cut to 4000 characters), whatever account
// its conversation belongs to: the start-up pass for the runs the last process left behind. The
// rows it changed.
Result<std::vector<InterruptedSession>> interrupt_local_running_operator_sessions(Database& db,
                                                                                  std::string_view device_id,
                                                                                  std::string_view summary);

struct RunningDeviceSession {
  std::string id;
  int64_t conversation_id = 0;
  std::string title;
};

// This device's newest session row (by update, then creation) that still says "running", in the
// account's own conversations (the owner's also the rows without one); nothing for a blank device
// id. A failed query is "running_operator_session_for_device: {}".
Result<std::optional<RunningDeviceSession>> running_operator_session_for_device(Database& db,
                                                                                std::string_view device_id,
                                                                                int64_t account_id);

}  // namespace sivo::db
