// The operator run from its entry to its final reply. `start_operator_run` is the one entry: it
// refuses a run without a principal, registers the run by its session, reads the request once on
// a model lane and runs the build task. The build task opens the run's notes, proves the model
// lane answers, runs `run_operator`, decides the final status and closes. `run_operator` is one
// `Run` (its frame, its dispatch facts, its build record, its record of tool use) carried through
// start-up, dispatch, workspace preparation and the build; each of these routes may end the run
// with its own result.
// The build route calls the artifact build (builder::build_artifact, which runs the agent kernel)
// and its repair builds directly. Every ending, a throw or a cancel included, passes the one closing
// funnel (RunClosing, run_closing.h): the run's worktree, its live-task entry, its notes and
// evidence entries, its session row, and its event sender.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "operator/pipeline_steps/run_trace.h"
#include "operator/run/builder_decision.h"
#include "operator/run/dispatch.h"
#include "operator/run/operator_result.h"
#include "operator/run/operator_services.h"
#include "operator/run/run_context.h"
#include "operator/run/run_doors.h"
#include "operator/run/starter_breakdown.h"

namespace sivo::operator_ {

struct NodeReach;

// The run's frame: what the run derives once at its start and later routes read.
struct RunFrame {
  std::string task;
  std::string core_request;
  std::chrono::steady_clock::time_point started;
  std::string session_id;  // the caller's, or a fresh UUID
  bool has_conversation = false;
  std::vector<nlohmann::json> todo;
  std::string model;
  uint16_t model_port = 0;
  uint16_t server_port = 0;
  std::filesystem::path run_folder;
  // What the model said at the start it understood and would do (none when it gave nothing usable).
  std::optional<StarterBreakdown> starter;
};

// What the run decided about the build.
struct BuildRecord {
  std::optional<nlohmann::json> spec;
  HtmlDispatch html;
  // The repository a code task works on, when one was found; the build folder follows it unless
  // the task is isolated in a worktree of its own.
  std::optional<std::filesystem::path> target_repo_root;
  std::filesystem::path build_dir;
  std::vector<std::string> requested_files;
  // How an interactive page build goes, when the request is one (none: the builder's own choice).
  std::optional<InteractiveBuildMode> interactive;
  // The label a direct route's outcome is remembered under (empty: the builder's path).
  std::string route_label;
  // The calls a direct route made, which its success is remembered by in place of the label.
  std::vector<std::string> route_tools;
  // The warnings a direct build left for the run's reply (a red test run, a failed build).
  std::vector<std::string> issues;
  // Whether the outcome is remembered for later runs: a direct Python project build that failed
  // leaves no lesson (the files it wrote stay, and a re-run continues from them).
  bool remember_outcome = true;
};

struct Run {
  std::shared_ptr<RunContext> ctx;
  OperatorRunRequest input;
  RunFrame frame;
  DispatchFacts facts;
  BuildRecord build;
  // The run's record of tool use (the tools used, their outcomes, the call count and the window
  // mark). The direct tool loop leaves the calls of its last incomplete attempt here, and the road
  // the run goes on to after it starts from them rather than from nothing.
  std::shared_ptr<pipeline_steps::CortexTrace> tool_use = std::make_shared<pipeline_steps::CortexTrace>();
};

// The messages of the closing steps.
inline constexpr std::string_view kNoPrincipalMessage =
    "This operator run has no account behind it, so it was not started.";
inline constexpr std::string_view kTaskAlreadyRunning =
    "This task is already running in another operator run.";

// The lane probe of a build: one one-token generation on the loopback port with the lane's key
// within `limit`, sent on the node's main lane only in its turn on the engine (the wait counts
// toward the limit). The failure text when the lane is not usable (nothing listening, a time-out,
// a refused key, a server error, no turn on the engine within the limit); none when it answered.
inline constexpr std::chrono::milliseconds kLaneProbeLimit = std::chrono::seconds(45);
std::optional<std::string> probe_model_lane(const NodeReach& node, uint16_t port, const std::string& model,
                                            std::chrono::milliseconds limit = kLaneProbeLimit);

boost::asio::awaitable<OperatorResult> start_operator_run(server::AppState& state,
                                                          OperatorRunRequest request);
boost::asio::awaitable<OperatorResult> run_operator(server::AppState& state, std::shared_ptr<RunContext> ctx,
                                                    OperatorRunRequest request);

// The entry as the services table's door: each start is a start_operator_run.
class EntryRunStarter final : public RunStarter {
 public:
  boost::asio::awaitable<OperatorResult> start_run(server::AppState& state,
                                                   OperatorRunRequest request) override;
};

// The run folder's default services table with the entry filled in: the door by which a tool of a
// run (a sub-operator, a fan-out branch) starts a child run.
OperatorServices operator_entry_services();

}  // namespace sivo::operator_
