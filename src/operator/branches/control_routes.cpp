#include "operator/branches/control_routes.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"
#include "operator/branches/route_kit.h"
#include "operator/model/app_tool_services.h"
#include "operator/run/evidence_watch.h"
#include "operator/run/operator_services.h"
#include "operator/tools/consent_gate.h"
#include "operator/tools/local_api_tools.h"
#include "server/app_state.h"
#include "server/auth/security_events.h"
#include "server/blocking_work.h"
#include "tools/tool_result_text.h"

namespace sivo::operator_ {

using nlohmann::json;

namespace {

constexpr std::string_view kOwnerOnly =
    "Adding a model provider or switching models changes them for the whole device, so only the "
    "device's owner can do it. Ask the owner, or pick a model for your own chats in the chat.";

}  // namespace

ControlRouteKit::ControlRouteKit(server::AppState& state, RunContext& r, uint16_t server_port)
    : state(state),
      run(r),
      services(operator_tool_services(state, operator_services(state)->environment(), *state.auth.clock)),
      api{*state.http_client, server_port ? server_port : state.port,
          services.node->operator_authorization(r.account_id)} {}

void ControlRouteKit::tool_call(std::string_view tool, json args_summary) const {
  emit_operator_event(
      &run,
      {{"type", "tool_call"}, {"tool", tool}, {"scope", scope}, {"args_summary", std::move(args_summary)}});
}

void ControlRouteKit::tool_result(std::string_view tool, std::string_view result) const {
  emit_operator_event(&run, {{"type", "tool_result"},
                             {"tool", tool},
                             {"scope", scope},
                             {"result", tools::format_tool_result_for_model(result)}});
}

void ControlRouteKit::op_error(std::string_view error) const {
  emit_operator_event(&run, {{"type", "op_error"}, {"error", error}});
}

void ControlRouteKit::evidence(std::string_view step, std::string_view answer) const {
  refresh_artifact_handle(operator_runs(state).evidence, run.run_id,
                          CheckPassedHandle{std::string(step), std::string(answer)},
                          current_run_notes_path(operator_runs(state), run));
}

std::optional<OperatorResult> ControlRouteKit::consent(std::string_view tool, const json& args,
                                                       const std::string& reason, std::string_view not_run) {
  emit_operator_event(&run, {{"type", "op_thinking"}, {"label", "waiting for approval: " + reason}});
  ConsentOutcome outcome = ConsentOutcome::timed_out;  // nobody to ask: held
  if (services.db && services.approvals) {
    ConsentServices asking{*services.db, services.env, services.clock, *services.approvals,
                           services.consent_wakeups};
    outcome = request_phase_consent(asking, run, tool, args, reason);
    if (outcome == ConsentOutcome::approved)
      services.approvals->consume_consent_grant(run, tool, args, services.clock.steady_now());
  }
  const std::string name = "[" + std::string(tool) + "] ";
  std::string text;
  RunStatus status = RunStatus::error;
  switch (outcome) {
    case ConsentOutcome::approved:
      return std::nullopt;
    case ConsentOutcome::denied:
      text = name + "BLOCKED: you denied approval to " + reason + ". " + std::string(not_run);
      if (services.db)
        server::auth::record_security_event(*services.db, "approval_denied",
                                            std::string(tool) + ": " + reason,
                                            unix_seconds(services.clock.system_now()));
      break;
    case ConsentOutcome::timed_out:
      text = name + "HELD FOR SAFETY: this action requires approval (" + reason + ") and was NOT run.";
      break;
    case ConsentOutcome::taken_over:
      text = name + "USER IS TAKING OVER: stopped before " + reason + ".";
      status = RunStatus::cancelled;
      run.cancel();
      break;
  }
  tool_result(tool, text);
  return control_result(std::move(text), status);
}

OperatorResult control_result(std::string summary, RunStatus status) {
  OperatorResult result = failed_before_work(std::move(summary), status);
  result.iterations = 1;
  return result;
}

boost::asio::awaitable<OperatorResult> run_provider_add_route(server::AppState& state,
                                                              std::shared_ptr<RunContext> run,
                                                              ProviderRecord record, uint16_t server_port) {
  auto work = [&state, &run, &record, server_port]() -> OperatorResult {
    ControlRouteKit kit(state, *run, server_port);
    kit.scope = "deterministic_provider_control";
    log::out("[operator] DISPATCH -> deterministic_provider_control: provider=" + record.id);
    // The key goes to the provider route only: every event, the consent row and its pass see it
    // masked.
    const json shown = {{"id", record.id},
                        {"name", record.name},
                        {"api_url", record.api_url},
                        {"api_key", "****"},
                        {"type", record.type}};
    kit.tool_call("provider_add", shown);
    if (std::optional<std::string> reason = consequence_label("provider_add", shown)) {
      if (auto refused = kit.consent("provider_add", shown, *reason, "The provider was not saved."))
        return std::move(*refused);
    }
    const std::string saved =
        run_provider_add_tool(kit.api, record.id, record.name, record.api_url, record.api_key,
                              record.type.empty() ? "openai-compat" : record.type);
    kit.tool_result("provider_add", saved);
    if (!saved.starts_with("provider_add:")) return control_result(saved, RunStatus::error);
    kit.evidence("provider_add", saved);
    return control_result(
        "provider " + record.id +
            ": saved, API key stored redacted (has_key=true)\nchat can now be switched to " + record.id +
            "/<model>",
        RunStatus::done);
  };
  co_return co_await server::run_blocking_work(state, std::move(work));
}

boost::asio::awaitable<std::optional<OperatorResult>> run_control_sentence_route(
    server::AppState& state, std::shared_ptr<RunContext> run, uint16_t server_port) {
  const std::string& request = run->core_request;
  std::variant<std::monostate, ProviderRecord, ModelSwitchChoice> parsed = parse_provider_control(request);
  if (std::holds_alternative<std::monostate>(parsed)) {
    if (std::optional<ModelSwitchChoice> choice = parse_model_control(request)) parsed = std::move(*choice);
  }
  if (std::holds_alternative<std::monostate>(parsed)) co_return std::nullopt;
  if (run->account_id != kOwnerAccountId) {
    log::out(fmt::format("[operator] model or provider control refused for account {}: owner only",
                         run->account_id));
    emit_operator_event(run.get(), {{"type", "op_error"}, {"error", kOwnerOnly}});
    co_return control_result(std::string(kOwnerOnly), RunStatus::error);
  }
  if (auto* record = std::get_if<ProviderRecord>(&parsed)) {
    // The run's text holds the placeholder where the person typed the key: the key is the one the
    // run took out of it when it started. Text that reads the placeholder with no key held (the
    // sentence copied from a stored message) saves nothing.
    if (is_stored_key_placeholder(record->api_key)) {
      if (run->provider_key.empty()) {
        const std::string missing = "provider " + record->id +
                                    ": not saved; its key was taken out of this request's text and is " +
                                    "not kept here. Send the sentence again with the key.";
        emit_operator_event(run.get(), {{"type", "op_error"}, {"error", missing}});
        co_return control_result(missing, RunStatus::error);
      }
      record->api_key = run->provider_key;
    }
    auto adding = run_provider_add_route(state, run, std::move(*record), server_port);
    co_return co_await std::move(adding);
  }
  auto switching = run_deterministic_model_control(state, run, std::get<ModelSwitchChoice>(std::move(parsed)),
                                                   server_port);
  co_return co_await std::move(switching);
}

}  // namespace sivo::operator_
