// The code pipeline's run state and the steps that plan a code task: research with the tree
// read-only (or the findings a stopped run of the task handed on), the plan chosen (the saved one,
// the project's test plan, or the model's when the request asks for one) and its plan file.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "operator/entry/code_pipeline.h"
#include "operator/entry/operator_run.h"
#include "operator/pipeline_steps/project_tests.h"
#include "operator/pipeline_steps/worktree_isolation.h"

namespace sivo::operator_ {

// The run's event sink, as the worktree steps take it.
using Emit = pipeline_steps::EventSink;

// One code run's state across its steps.
struct PipelineRun {
  server::AppState& state;
  const OperatorServices& services;
  std::shared_ptr<RunContext> ctx;
  Emit emit;
  const Env& env;
  RequestRead read;
  std::string task;
  std::string core;
  std::filesystem::path project;
  std::optional<pipeline_steps::CodeWorktreeIsolation> iso;
  std::string baseline;
  std::chrono::steady_clock::time_point started;  // the run's start on the node's clock
  PipelineState st;
  // The run's record of tool use, kept from research through execute.
  std::shared_ptr<pipeline_steps::CortexTrace> trace;
};

// A code task's plan: the project's test command, the plan chosen (the saved one, the test plan,
// or the model's when the request asks for one) and its plan file.
struct CodePlan {
  std::optional<pipeline_steps::ProjectTestCommand> test_command;
  std::string text;
  std::filesystem::path path;
};

// What the run's parallel pieces found goes first, as facts the run builds on.
std::string with_fan_out_findings(const RunContext& ctx, const std::string& text);

// The findings the plan works from: those a run of this task that stopped past its research
// handed on (research is skipped), else the research step's; empty when the run was cancelled
// before research, none when the run ends here (its state says why).
boost::asio::awaitable<std::optional<std::string>> code_findings(PipelineRun& p, const Run& run,
                                                                 const std::optional<ResumedRun>& resumed,
                                                                 const std::optional<std::string>& notes,
                                                                 bool drives);

// Fills `plan`; false when the run ends here (its state says why).
boost::asio::awaitable<bool> plan_code_task(PipelineRun& p, const Run& run,
                                            const std::optional<ResumedRun>& resumed,
                                            const std::string& findings,
                                            const std::optional<std::string>& notes, bool drives,
                                            CodePlan& plan);

}  // namespace sivo::operator_
