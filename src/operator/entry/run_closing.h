// The closing funnel of an operator run: the one way out of it, whatever path the run took. The
// entry makes one RunClosing per run before anything can end it and hands it the run's records
// as the run takes them; the result the run ends with goes through finish(), and a run that
// unwinds without one (a throw, a cancel that drops the coroutine) is closed as interrupted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "operator/run/final_reply.h"
#include "operator/run/operator_result.h"
#include "operator/run/run_context.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_ {

struct FinalReportAsk;

// What the final report is asked of a run's result: its changed files as the evidence, its status
// as the hint, composed for this caller and not kept under the answer.
// `reports`: the node's shelf of the reports kept for answers.
FinalReportAsk result_report_ask(FinalReportShelf* reports, std::string request, const OperatorResult& result,
                                 int64_t account_id);
// The same ask as the run's panel closes: a run that is not done, or whose "done" the kernel's
// verdict (`honest_status`, as honest_done_status reads it) does not bear out, still needs what
// its summary says; the latter is reported "partial", as its panel closes.
FinalReportAsk closing_report_ask(FinalReportShelf* reports, std::string request, const OperatorResult& result,
                                  int64_t account_id, std::string_view honest_status);

// The one way out of a run. Whatever path the run takes (a result, an early refusal, a throw, a
// cancel that drops the coroutine), the run's records are released here once: its worktree, its
// live-task and session-key entries, its notes path (with the "finished" note) and evidence entry,
// its session row, and last its event sender, closed after the terminal event.
class RunClosing {
 public:
  RunClosing(server::AppState& state, std::shared_ptr<RunContext> ctx)
      : state_(state), ctx_(std::move(ctx)), uncaught_(std::uncaught_exceptions()) {}
  RunClosing(const RunClosing&) = delete;
  RunClosing& operator=(const RunClosing&) = delete;
  ~RunClosing();

  void set_live_key(std::string key) { live_key_ = std::move(key); }
  void set_notes(std::filesystem::path path) { notes_ = std::move(path); }
  void set_session(std::string id, int64_t conversation_id) {
    session_id_ = std::move(id);
    conversation_id_ = conversation_id;
  }
  void set_resume_key(std::string key) { resume_key_ = std::move(key); }

  // The result's terminal event (with the run's final report, when there is one), then every
  // record released; the result unchanged.
  OperatorResult finish(OperatorResult result, std::optional<nlohmann::json> final_report = std::nullopt);

 private:
  void release(const std::optional<OperatorResult>& result, std::string_view summary);

  void close_session(const std::optional<OperatorResult>& result, std::string_view summary);

  server::AppState& state_;
  std::shared_ptr<RunContext> ctx_;
  int uncaught_;
  bool done_ = false;
  std::string live_key_;
  std::optional<std::filesystem::path> notes_;
  std::string session_id_;
  int64_t conversation_id_ = 0;
  std::string resume_key_;
};

}  // namespace sivo::operator_
