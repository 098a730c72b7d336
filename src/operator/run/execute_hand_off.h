// What the run hands to its execute phase and what it gets back. The entry's code pipeline calls
// the execute layer with it (run_execute_hand_off); the run's kit only describes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/pipeline_steps/run_trace.h"
#include "operator/pipeline_steps/worktree_isolation.h"
#include "operator/run/run_context.h"

namespace sivo::operator_ {

// A rule the execute phase applies around a call of `tool` ("*": every tool): "block" denies the
// call before it runs ("pre"; a shell call only when its command holds `pattern`) or replaces its
// result after it ran ("post"); "ask" is only logged.
struct ToolHook {
  std::string kind = "block";
  std::string message;
  std::string tool = "bash";
  std::string phase = "pre";
  std::string pattern;
};
// The 19 blocking hooks of every run, in order.
std::vector<ToolHook> dangerous_command_hooks();
// The message of the first blocking "pre" hook that denies the call: for a shell call one whose
// pattern the command holds, for any other tool the first that matches it; none when the call
// may run.
std::optional<std::string> hook_refusal(const std::vector<ToolHook>& hooks, std::string_view tool,
                                        const nlohmann::json& args);
// The text that replaces the result of a call that ran: the message of the first blocking "post"
// hook that matches the tool; none when the result stands.
std::optional<std::string> post_hook_result(const std::vector<ToolHook>& hooks, std::string_view tool);

struct ExecuteHandOff {
  std::shared_ptr<RunContext> run;
  int64_t conversation_id = 0;
  std::string task;
  std::string model;
  std::string findings;
  std::string plan_text;
  std::vector<nlohmann::json> todo;
  std::filesystem::path plan_path;
  std::optional<std::string> context_notes;
  std::optional<pipeline_steps::CodeWorktreeIsolation> worktree;  // the isolated worktree the run works in
  std::filesystem::path project_dir;
  std::chrono::steady_clock::time_point run_start;
  uint32_t iterations = 0;  // the run's model calls so far
  std::vector<std::string> files_changed;
  std::vector<std::string> issues;
  uint16_t server_port = 0;
  uint16_t model_port = 0;
  bool names_its_outputs = false;
  std::vector<ToolHook> hooks;
  // The run's trace of tool outcomes, which research began: its windows span the phases.
  std::shared_ptr<pipeline_steps::CortexTrace> trace;
};

// The final cargo check of a run's Rust changes: whether cargo ran to its exit (false: it could not
// start, had no sandbox or ran out of time, and `output` says why), its exit code, its standard
// output followed by its standard error, whether a failed exit shows the machine's fault (a lock,
// a permission, a full disk) rather than the code's, and the manifest it checked (none: cargo's own
// search).
struct CargoCheckRun {
  bool ran = false;
  int exit_code = -1;
  std::string output;
  bool environment_failure = false;
  std::optional<std::filesystem::path> manifest;
};

enum class ExecuteEnd { completed, failed, timed_out, cancelled, finished_early };

struct ExecuteResult {
  ExecuteEnd end = ExecuteEnd::failed;
  std::string text;
  uint32_t iterations = 0;                 // the run's model calls after the phase
  std::vector<std::string> files_changed;  // the run's changed files after the phase
  std::vector<std::string> issues;         // the run's issue lines after the phase
  bool checkpointed = false;               // the phase took its pre-write checkpoint
  bool ends_run = false;                   // the phase's end is the run's: no other pass follows
};

}  // namespace sivo::operator_
