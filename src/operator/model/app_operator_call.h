// An operator run's model call and tool calls over the node's application state: the traced
// operator model call (the run's enforced model, its cancel watch, the state's providers and
// local lanes) and the awaitable entry through which background jobs and routes run one tool call
// through the executor on the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/env.h"
#include "core/result.h"
#include "core/time.h"
#include "operator/run/run_context.h"
#include "operator/tools/tool_executor.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_ {

// One model call for the run (blocking): the run's model override is enforced, its cancel drops
// the call with "build cancelled by the user", and the reply is the provider's JSON value whose
// "message" holds the text and any native tool calls. `clock` must be the one the state's HTTP
// client uses.
Result<nlohmann::json> call_operator_model_for_run(server::AppState& state, const Env& env, Clock& clock,
                                                   const std::shared_ptr<RunContext>& run,
                                                   const nlohmann::json& body);

// One prepared tool call of a run through the executor with the state's services, on the
// state's blocking pool; the tool's result text. With `build_entry`, image and video calls are
// placed beside that page (ToolExecution::build_entry).
boost::asio::awaitable<std::string> await_operator_tool_call(
    server::AppState& state, const Env& env, Clock& clock, std::shared_ptr<RunContext> run, ToolCall call,
    std::string role = "operator", std::optional<std::filesystem::path> build_entry = std::nullopt);
// The same call's whole answer: its text, and how the person's consent stopped it, if it did.
boost::asio::awaitable<ToolCallResult> await_operator_tool_call_result(
    server::AppState& state, const Env& env, Clock& clock, std::shared_ptr<RunContext> run, ToolCall call,
    std::string role = "operator", std::optional<std::filesystem::path> build_entry = std::nullopt);

}  // namespace sivo::operator_
