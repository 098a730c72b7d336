#include "operator/entry/app_control_route.h"

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "operator/branches/route_kit.h"
#include "operator/entry/operator_run.h"
#include "operator/entry/read_shortcut.h"
#include "operator/run/evidence_watch.h"
#include "operator/run/operator_services.h"
#include "operator/run/run_doors.h"
#include "operator/run/run_events.h"
#include "operator/text/request/app_control_intent.h"
#include "operator/tools/consent_gate.h"
#include "server/blocking_work.h"
#include "tools/tool_result_text.h"

namespace sivo::operator_ {

using nlohmann::json;

boost::asio::awaitable<std::optional<OperatorResult>> app_control_route(server::AppState& state, Run& run) {
  const auto intent = deterministic_app_control_intent(run.frame.core_request);
  if (!intent) co_return std::nullopt;
  const auto& [action, value] = *intent;
  log::out("[operator] DISPATCH -> deterministic_app_control: " + action + "=" + value);
  RunEventSender* events = run.ctx->events.get();
  const json args = {{"action", action}, {"value", value}};
  emit_operator_event(events, {{"type", "tool_call"},
                               {"tool", "app_control"},
                               {"scope", "deterministic_app_control"},
                               {"args_summary", "action=" + action + ", value=" + value}});
  // An action that opens something outside the app waits for the person's yes, and the panel says
  // so; a refusal ends the run before anything reaches a window. The yes is left as the pass the
  // executor's own gate takes, so the person is asked once.
  if (std::optional<std::string> reason = consequence_label("app_control", args)) {
    auto asking = [&state, &run, &args, &reason]() -> std::optional<OperatorResult> {
      ControlRouteKit kit(state, *run.ctx, run.frame.server_port);
      kit.scope = "deterministic_app_control";
      std::optional<OperatorResult> refused =
          kit.consent("app_control", args, *reason, "The app-control action was not run.");
      if (!refused && kit.services.approvals)
        kit.services.approvals->record_consent_grant(*run.ctx, "app_control", args,
                                                     kit.services.clock.steady_now());
      return refused;
    };
    auto waiting = server::run_blocking_work(state, std::move(asking));
    std::optional<OperatorResult> refused = co_await std::move(waiting);
    if (refused) co_return refused;
  }
  // The executor carries the action to the windows of the run's account.
  auto controlling = run_operator_tool(operator_services(state)->calls, run.ctx, "app_control", args);
  std::string text = co_await std::move(controlling);
  emit_operator_event(events, {{"type", "tool_result"},
                               {"tool", "app_control"},
                               {"scope", "deterministic_app_control"},
                               {"result", tools::format_tool_result_for_model(text)}});
  const bool applied = text.find("] APPLIED by the ") != std::string::npos ||
                       text.find("] APPLIED in the app itself: ") != std::string::npos;
  OperatorResult result;
  result.iterations = 1;
  result.status =
      applied ? "done" : (text.find("] USER IS TAKING OVER:") != std::string::npos ? "cancelled" : "error");
  result.summary = applied ? "app control applied: " + action + "=" + value : text;
  if (applied) {
    // The window's report is the run's evidence that the change happened.
    const std::optional<std::filesystem::path> notes = current_run_notes_path(operator_runs(state), *run.ctx);
    refresh_artifact_handle(operator_runs(state).evidence, run.ctx->run_id,
                            CheckPassedHandle{"app_control", text}, notes);
  }
  finish_shortcut_route(events, run.frame.todo, result,
                        applied ? "app control: applied" : "app control: not applied");
  co_return result;
}

}  // namespace sivo::operator_
