#include "operator/entry/cross_system_route.h"

#include "core/log.h"
#include "core/text.h"
#include "operator/builder/artifact_build.h"
#include "operator/entry/operator_run.h"
#include "operator/run/agentic_work.h"
#include "operator/run/run_doors.h"
#include "operator/run/run_events.h"
#include "operator/text/internal_systems.h"
#include "server/app_state.h"

namespace sivo::operator_ {

boost::asio::awaitable<std::optional<OperatorResult>> cross_system_status_route(
    server::AppState& state, const OperatorServices& services, Run& run) {
  const std::string& core = run.frame.core_request;
  // A request its reading says changes files is work with a road of its own (the code pipeline
  // and its isolated worktree, the builds and their checks), never a status question.
  if (run.ctx->request_read().changes_files == Tristate::yes || !is_cross_system_request(core))
    co_return std::nullopt;
  // Awaited results are named: g++ 12 may destroy a temporary of a co_await expression twice.
  boost::asio::awaitable<AgenticWork> reading = classify_agentic_work(services, core, run.frame.model_port);
  const AgenticWork verdict = co_await std::move(reading);
  if (verdict != AgenticWork::work) co_return std::nullopt;
  log::out("[operator] DISPATCH -> agent_kernel_cross_system_early for: " +
           redact_for_record(text::utf8_prefix_chars(run.frame.task, 70)));
  // The kernel works in the run folder with no output locked: it reports what the systems' own
  // read and status tools show (its gates hold it to calling them).
  builder::BuildArtifactRequest request{.run = run.ctx,
                                        .task = run.frame.task,
                                        .core_request = core,
                                        .build_dir = run.frame.run_folder,
                                        .model = run.frame.model,
                                        .model_port = run.frame.model_port,
                                        .server_port = run.frame.server_port,
                                        .kernel_route = true};
  boost::asio::awaitable<builder::BuildArtifactOutcome> running =
      builder::build_artifact(state, std::move(request));
  builder::BuildArtifactOutcome outcome = co_await std::move(running);
  OperatorResult result;
  if (outcome.result && outcome.result->status != "error") {
    result = std::move(*outcome.result);
  } else {
    // A kernel that could not run, or ended in an error, is this route's failure, told once by the
    // route; the run's terminal event then closes the panel with it.
    const std::string why = outcome.result ? outcome.result->summary : outcome.cannot_run;
    result.summary = std::string(kCrossSystemFailed) + why;
    emit_operator_event(run.ctx->events.get(), {{"type", "op_error"}, {"error", result.summary}});
    if (outcome.result) result.files_changed = std::move(outcome.result->files_changed);
    result.status = "error";
  }
  result.iterations = 1;
  co_return result;
}

}  // namespace sivo::operator_
