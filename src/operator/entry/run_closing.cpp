#include "operator/entry/run_closing.h"

#include "core/env.h"
#include "core/log.h"
#include "core/text.h"
#include "db/stores/operator_events.h"
#include "db/stores/operator_resume_states.h"
#include "db/stores/operator_sessions.h"
#include "db/stores/operator_workspace_filing.h"
#include "operator/entry/code_pipeline.h"
#include "operator/run/operator_services.h"
#include "operator/run/run_doors.h"
#include "operator/run/run_events.h"
#include "operator/run/run_notes.h"
#include "server/app_state.h"

namespace sivo::operator_ {

FinalReportAsk result_report_ask(FinalReportShelf* reports, std::string request, const OperatorResult& result,
                                 int64_t account_id) {
  return FinalReportAsk{.request = std::move(request),
                        .answer = result.summary,
                        .changed_paths = result.files_changed,
                        .issue_lines = {},
                        .evidence_paths = result.files_changed,
                        .status_hint = result.status,
                        .keep = false,
                        .account_id = account_id,
                        .reports = reports};
}

FinalReportAsk closing_report_ask(FinalReportShelf* reports, std::string request, const OperatorResult& result,
                                  int64_t account_id, std::string_view honest_status) {
  FinalReportAsk ask = result_report_ask(reports, std::move(request), result, account_id);
  const bool unproven_done = result.status == "done" && honest_status != "done";
  if (result.status != "done" || unproven_done) ask.issue_lines.push_back(result.summary);
  if (unproven_done) ask.status_hint = "partial";
  return ask;
}

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kInterruptedSummary =
    "Operator run ended without a recorded terminal outcome; marking the session interrupted so its history "
    "does "
    "not replay as live.";
constexpr std::string_view kPanicSummary =
    "Operator run ended with an unexpected panic; marking the session interrupted so its history does not "
    "replay "
    "as live.";

}  // namespace

RunClosing::~RunClosing() {
  if (done_) return;
  try {
    release(std::nullopt, std::uncaught_exceptions() > uncaught_ ? kPanicSummary : kInterruptedSummary);
  } catch (...) {
    // A release that fails while the run unwinds must not end the process.
  }
}

OperatorResult RunClosing::finish(OperatorResult result, std::optional<json> final_report) {
  if (done_) return result;
  done_ = true;
  // A "done" the kernel's own verdict does not bear out closes the panel as partial; the result
  // keeps its status word.
  const auto services = operator_services(state_);
  const Env* env = services->env;
  OperatorResult shown = result;
  if (shown.status == "done" && honest_done_status(ctx_.get(), env ? *env : ProcessEnv::instance()) != "done")
    shown.status = "partial";
  const std::vector<json> evidence = services->page_verifier
                                         ? services->page_verifier->gameplay_evidence(shown.files_changed)
                                         : std::vector<json>{};
  const std::optional<std::string> preview =
      services->reports
          ? services->reports->preview_link(env ? *env : ProcessEnv::instance(), shown.files_changed)
          : std::nullopt;
  emit_terminal_event(ctx_->events.get(), shown, std::move(final_report), evidence, preview);
  release(result, result.summary);
  return result;
}

void RunClosing::release(const std::optional<OperatorResult>& result, std::string_view summary) {
  done_ = true;
  // A code run dropped before its own end handling leaves no worktree or branch behind.
  release_abandoned_worktree(*operator_services(state_), *ctx_, *state_.auth.clock);
  OperatorRuns& runs = operator_runs(state_);
  std::optional<fs::path> notes;
  {
    std::lock_guard lock(runs.mutex);
    if (!live_key_.empty()) {
      auto it = runs.live_tasks.find(live_key_);
      if (it != runs.live_tasks.end() && it->second == ctx_->run_id) runs.live_tasks.erase(it);
    }
    auto job = runs.jobs.find(ctx_->session_key);
    if (job != runs.jobs.end() && job->second.lock() == ctx_) runs.jobs.erase(job);
    if (runs.notes_paths.erase(ctx_->run_id) > 0) notes = notes_;
  }
  if (notes) {
    const std::string status = result ? std::string(text::trim(result->status)) : std::string("interrupted");
    append_run_note(*notes, "finished", status.empty() ? "ended" : status);
  }
  runs.evidence.seal(ctx_->run_id);
  // A run that is done needs no resuming, and one that fell over or was cancelled is not
  // resumed: their checkpoint goes. One that ended failed or paused keeps it, so the next run of
  // the task starts from what this one found.
  const std::string_view ended = result ? text::trim(result->status) : std::string_view();
  if (!resume_key_.empty() && state_.database && (!result || ended == "done" || ended == "cancelled")) {
    if (auto cleared = db::clear_operator_resume_state(*state_.database, resume_key_); !cleared)
      log::err("[Operator] " + cleared.error().message);
  }
  close_session(result, summary);
  if (ctx_->events) ctx_->events->close();
}

void RunClosing::close_session(const std::optional<OperatorResult>& result, std::string_view summary) {
  if (!state_.database || session_id_.empty()) return;
  db::Database& db = *state_.database;
  // The finished run closes into its workspace: its status and summary, a name, a home folder and
  // the readable record there.
  const db::SessionFinishedHook into_workspace = db::workspace_finish_hook(db, *state_.auth.env);
  if (result) {
    (void)db::finish_operator_session(db, session_id_, result->status, redact_for_record(summary),
                                      into_workspace);
    return;
  }
  // Abandoned: unless the run closed itself or a cancel is on record, the session is marked
  // interrupted so its history does not read as live.
  if (conversation_id_ < 1) return;
  auto closed = db::session_has_terminal_operator_event(db, conversation_id_, session_id_);
  if (closed && *closed) return;
  if (auto events = db::get_operator_events(db, conversation_id_, session_id_)) {
    for (const auto& e : *events) {
      if (e.value("event_type", std::string()) == "op_cancel_requested") return;
    }
  }
  const json event = {{"type", "op_run_finished"},
                      {"session_id", session_id_},
                      {"status", "interrupted"},
                      {"summary", summary}};
  (void)db::save_operator_event(db, conversation_id_, session_id_, event,
                                db::operator_event_sinks(db, *state_.auth.env));
  (void)db::finish_operator_session(db, session_id_, "interrupted", summary, into_workspace);
}

}  // namespace sivo::operator_
