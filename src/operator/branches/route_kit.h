// What the provider and model control routes share: the node's own API as the run's account
// reaches it, their panel events under one scope, and the consent question with its four endings.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "operator/run/operator_result.h"
#include "operator/run/run_context.h"
#include "operator/tools/local_api.h"
#include "operator/tools/tool_executor.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_ {

struct ControlRouteKit {
  ControlRouteKit(server::AppState& state, RunContext& run, uint16_t server_port);
  server::AppState& state;
  RunContext& run;
  ToolExecutorServices services;
  LocalApi api;
  std::string scope;

  void tool_call(std::string_view tool, nlohmann::json args_summary) const;
  void tool_result(std::string_view tool, std::string_view result) const;
  void op_error(std::string_view error) const;
  // The node's answer that carried the change out, kept as the run's evidence: the closing check
  // of a "done" run finds what the route did.
  void evidence(std::string_view step, std::string_view answer) const;

  // Asks the person (op_thinking "waiting for approval: ...", then the panel's question) and
  // answers nothing when the call may run; otherwise the run's result for the refusal, worded
  // "[<tool>] BLOCKED: ...", "HELD FOR SAFETY: ..." or "USER IS TAKING OVER: ...", with
  // `not_run` ending the denial's text. `args` is what the panel's pass is keyed on: never a key
  // as typed.
  std::optional<OperatorResult> consent(std::string_view tool, const nlohmann::json& args,
                                        const std::string& reason, std::string_view not_run);
};

OperatorResult control_result(std::string summary, RunStatus status);

}  // namespace sivo::operator_
