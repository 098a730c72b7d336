// Bringing the in-memory operator records up to date from the runs' stored events: a run whose
// closing event is stored is shown as ended (with the status, summary, files and iterations the
// event carries) by the live record, the account's named sessions and their session rows, even
// when the code that holds the record has not yet seen the run end.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "operator/jobs/operator_jobs.h"
#include "operator/run/operator_result.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_ {

// The session's end among its stored events (oldest first, each {payload, session_id, event_type}):
// the newest op_run_finished or op_panel_done with `finalized` true, or the run's closing op_error
// (the one that carries the run's `status`; an op_error of a pass the run goes on from does not end
// it), whose every named run id is this session; none while a newer op_finalizing of the session is
// stored, or when no such event is.
std::optional<OperatorResult> find_session_outcome(const nlohmann::json& events, std::string_view session_id);

// The build loop's own closing report as an outcome: an op_run_finished of scope
// "model_directed_build_loop" whose words give a status (its summary, files, turns and verdict
// with it); none for any other event.
std::optional<OperatorResult> build_loop_outcome_of(const nlohmann::json& payload);

// The live record still running takes the build loop's own closing report (the newest stored
// op_run_finished of scope "model_directed_build_loop" whose words give a status); the updated
// record when it changed. Blocking (database reads).
std::optional<OperatorRecord> adopt_build_loop_outcome(server::AppState& state);

// The live record and every named session still open with a conversation take the outcome their
// stored events show; their session rows are closed with it. Blocking (database reads).
void follow_operator_job(server::AppState& state);

}  // namespace sivo::operator_
