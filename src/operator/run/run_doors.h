// The run's own doors, which every road of a run (the entry, its builders, the kernel, the execute
// phase and the tools) shares: the model call and the tool call through the services table, the
// powers screen of the shell and desktop tools, the bash door of the checks, the redactor of what
// is stored, and the execute phase's outcome read into the closing state.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "operator/pipeline_steps/shell_result.h"
#include "operator/run/execute_hand_off.h"
#include "operator/run/run_context.h"

namespace sivo::operator_ {

struct PipelineState;
class RunCalls;

// Tools that reach the shell or the desktop (bash, monitor, python and compute run what the model
// wrote): a run of another origin than the owner gets them only when its person asked for them and
// agreed.
bool is_shell_or_desktop_tool(std::string_view tool);

// The answer to such a tool of a run the device's owner did not start (another origin, or another
// account's run) whose person did not agree to those powers; nothing when the call may go on. The
// tool executor asks it for every call, whichever road (kernel, phase, run) brought the call.
std::optional<std::string> powers_refusal(const RunContext& run, std::string_view tool);

// A text stored or shown from a request or a command goes through the redactor first.
std::string redact_for_record(std::string_view text);

// The run's own doors to the model and the tools, for the builders it hands work to: through the
// services table's calls (none: the node has neither), with the shell and desktop tools held back
// from a run of another origin than the owner unless its person agreed.
boost::asio::awaitable<Result<nlohmann::json>> call_run_model(std::shared_ptr<RunCalls> calls,
                                                              std::shared_ptr<RunContext> ctx,
                                                              nlohmann::json body);
boost::asio::awaitable<std::string> run_operator_tool(std::shared_ptr<RunCalls> calls,
                                                      std::shared_ptr<RunContext> ctx, std::string tool,
                                                      nlohmann::json args);

// The checks' shell door of a run: its own bash tool (its screens and its sandbox), in the folder.
pipeline_steps::BashRunner run_bash_door(std::shared_ptr<RunCalls> calls, std::shared_ptr<RunContext> ctx);

// The execute phase's outcome mapped onto the run's summary, status and issues.
void map_execute_outcome(const ExecuteResult& result, PipelineState& state);

}  // namespace sivo::operator_
