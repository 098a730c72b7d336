// Operator events: the stored, redacted stream of a run's panel events, replayed in order, each
// mirrored as one line of a per-session trace file and handed (redacted) to the workspace filing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/result.h"
#include "db/database.h"

namespace sivo::db {

// Told about every stored event with its redacted payload: the workspace filing hooks in here.
using OperatorEventFiling = std::function<void(const nlohmann::json& redacted_payload,
                                               int64_t conversation_id, std::string_view session_id)>;

struct OperatorEventSinks {
  // The base folder of the trace files (".sivora/operator_traces" inside it); none: no trace.
  std::optional<std::filesystem::path> trace_base;
  OperatorEventFiling filing;
};

// The trace file's session key: "no_session" for a blank id; else ASCII letters, digits and '-'
// kept, every other character '_', '_' trimmed from both ends, at most 96 characters, "default"
// when nothing is left.
std::string operator_trace_session_key(std::string_view session_id);

// Stores one event (type from its string `type` member, else "unknown"; payload redacted), then
// appends its trace line and files it. A conversation id below 1 is a successful no-op.
Status save_operator_event(Database& db, int64_t conversation_id, std::string_view session_id,
                           const nlohmann::json& payload, const OperatorEventSinks& sinks = {});

// The events of a conversation, or of one session of it, oldest first; each {payload, created_at,
// session_id, event_type}. Rows whose payload is not JSON are left out.
Result<nlohmann::json> get_operator_events(Database& db, int64_t conversation_id,
                                           std::optional<std::string_view> session_id = std::nullopt);

// True when the session has stored op_run_finished, op_panel_done or the run's closing op_error
// (one with a `status` text; a pass's op_error with its error alone leaves the run open).
Result<bool> session_has_terminal_operator_event(Database& db, int64_t conversation_id,
                                                 std::string_view session_id);

// The folder the newest run of a conversation that built something built in: that run's announced
// build folder, else the deepest folder holding every absolute file its closing event lists as
// changed. None when no run of the conversation changed files, or the events cannot be read.
std::optional<std::filesystem::path> last_conversation_build_folder(Database& db, int64_t conversation_id);

// Seconds from the newest stored operator event to now, by the database's own clock (the rows are
// stamped by it). None when no event is stored or the table cannot be read.
std::optional<double> seconds_since_newest_operator_event(Database& db);

// Appends {conversation_id, session_id, event_type, payload} as one line to
// <base>/.sivora/operator_traces/conversation_<id>_<key>.jsonl. Failures are ignored.
void append_operator_trace_line(const std::filesystem::path& base, int64_t conversation_id,
                                std::string_view session_id, std::string_view event_type,
                                std::string_view payload_text);

}  // namespace sivo::db
