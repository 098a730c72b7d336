// The execute phase: the tool loop of one operator code run. It is handed the request, the
// research findings, the plan and the run's worktree, and talks to the model turn after turn on
// the OpenAI wire: each assistant turn keeps its native tool calls, each call runs through the
// one tool executor and is answered by a role "tool" message. It runs the project's tests in the
// shell sandbox before and after changes, holds completion to those tests, watches the loop for
// stalls and for a verified change left idle, and ends with one outcome. The run's goal tree and
// ledger rows are keyed by the goal root hash.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/env.h"
#include "core/result.h"
#include "core/time.h"
#include "operator/execute/edit_checks.h"
#include "operator/execute/long_run.h"
#include "operator/execute/phase_model.h"
#include "operator/kernel/build_steerer.h"
#include "operator/kernel/transcript_compaction.h"
#include "operator/pipeline_steps/run_trace.h"
#include "operator/run/execute_hand_off.h"
#include "operator/run/run_context.h"
#include "operator/tools/tool_executor.h"

namespace sivo::db {
class Database;
}
namespace sivo::server {
struct AppState;
}

namespace sivo::operator_ {
struct RecentIntentSentences;
}

namespace sivo::operator_::execute {

// How the phase ended.
//   completed:      the gate accepted the finish (tests green, or the caveat that they could not run)
//   failed:         a stall, a ceiling, a model failure or a broken run plan; the text says which
//   timed_out:      the wall-clock limit passed
//   cancelled:      the run's cancel flag was seen at an iteration boundary
//   finished_early: a stalled run whose requested files exist and pass the project's tests (or
//                   compile, in a project without tests), before the model said it was done
enum class ExecuteEnd { completed, failed, timed_out, cancelled, finished_early };

// "completed", "failed", "timed_out", "cancelled", "finished_early".
std::string_view execute_end_name(ExecuteEnd end);

struct ExecuteOutcome {
  ExecuteEnd end = ExecuteEnd::failed;
  // The summary (completed, finished early), the failure message (failed), "status: cancelled
  // (iteration N)" (cancelled); empty when timed out.
  std::string text;
  uint32_t iterations = 0;
  // The files the phase created or changed, in the order first seen.
  std::vector<std::string> touched_files;
  // The verdict of the last project-test run after the last change; none: no test ran after it.
  std::optional<bool> tests_green;
  // The last project-test output the phase saw (clipped).
  std::string last_test_output;
  // The phase took its pre-write checkpoint before its first change.
  bool checkpointed = false;
  // The phase ended because a plan item failed at the split depth limit: that honest end is the
  // run's, and no further pass follows it.
  bool ends_run = false;
};

// One step of the plan (plan.json's "steps").
struct PlanStep {
  std::string id;
  std::string description;
  std::vector<std::string> files;   // files the step expects to read or change
  std::vector<std::string> checks;  // how the step is checked (commands or sentences)
};

// Everything the phase reaches outside itself; the caller binds the run to it. What the node does
// not offer (`has_<port>` false) the phase leaves out. The plain answers are a phase with nothing
// outside it: no model answers, no tool runs, nothing narrated, stepped back, steered, remembered
// or checked, nothing in the inbox, never asked to yield, no window reported (the automatic
// mode), blocking work inline.
// The run's model (`call_model`, PhaseModel's) takes each turn's body.
class ExecutePorts : public PhaseModel, public BlockingWork {
 public:
  // The small separate model call that writes one intent sentence per call of a reply that came
  // without narration; none: each call's own "_i" sentence is used.
  virtual bool has_narrate_calls() const;
  virtual boost::asio::awaitable<Result<nlohmann::json>> narrate_calls(nlohmann::json body);
  // The side call that asks the run's model, when the run is stuck, why and which other route to
  // take; none: no step back.
  virtual bool has_step_back() const;
  virtual boost::asio::awaitable<Result<nlohmann::json>> step_back(nlohmann::json body);
  // The build steerer's one suggestion for the next tool call; none: never asked.
  virtual bool has_steer() const;
  virtual boost::asio::awaitable<std::optional<kernel::SteerSuggestion>> steer(kernel::SteerInput in);
  // One tool call through the one tool executor under a role: "explorer" for the model's reads,
  // "coder" for its edits, "tester" for its shell commands, "operator" for the phase's own test
  // runs. The result text.
  virtual bool has_execute_tool() const;
  virtual boost::asio::awaitable<std::string> execute_tool(std::string tool, nlohmann::json args,
                                                           std::string role);
  // The same call's whole answer: its text, and how the person's consent stopped it (the plain
  // ports know of no consent: their text alone).
  virtual boost::asio::awaitable<ToolCallResult> execute_tool_call(std::string tool, nlohmann::json args,
                                                                   std::string role);
  // The checks of a call that really changed files (bracket balance, typos, undefined Python
  // names, the language's own check), run after the call and before the model's next turn, and
  // the benchmark solution's own tests of a Python file whose check passed; their warnings join
  // the call's result block. None: no checks run.
  virtual EditChecks* edit_checks();
  // Keeps one line of the operator's learning under a category ("lessons"); none: not kept.
  virtual bool has_remember() const;
  virtual void remember(std::string category, std::string line);
  // True while the work broker asks the run to yield to a chat reply: the phase waits at its next
  // step boundary.
  virtual bool should_yield();
  // The lane's window and the chat's context mode the compaction budget reads when no setting
  // names one.
  virtual kernel::CompactionBudgetSource compaction_source();
  // The messages the person left for the run while it works, taken out of the inbox.
  virtual std::vector<std::string> take_inbox();

  // The goal tree and task ledger; none: not kept.
  db::Database* database = nullptr;
  // The variables the limits are read from; none: the process's.
  const Env* env = nullptr;
  // The intent sentences the node showed lately; none: the phase keeps its own.
  RecentIntentSentences* shown_intents = nullptr;
};

struct ExecuteInputs {
  std::string request;   // the whole operator request
  std::string findings;  // the research phase's findings (may be empty)
  std::string plan;      // the plan phase's text (may be empty)
  std::vector<PlanStep> plan_steps;
  // The run's todo list (its short list of steps); empty: the plan steps' descriptions.
  std::vector<std::string> todo;
  // The items of `todo` already finished (the marks of a resumed run's saved plan).
  std::vector<std::string> todo_done;
  // The run's trace of tool outcomes (none: the phase keeps its own); every call is recorded and each
  // fifteenth leaves its recent pattern as a "solutions" memory through `ports.remember`.
  std::shared_ptr<pipeline_steps::CortexTrace> trace;
  // The run's isolated worktree: every path the phase reads, writes or tests lies in it.
  std::filesystem::path worktree_root;
  // The persistent run plan the system wrote for the phase; none: worktree_root/.sivo/plan.json
  // when that exists.
  std::optional<std::filesystem::path> run_plan_path;
  std::string goal_root_hash;  // key of the goal_nodes and task_ledger rows; empty: none kept
  std::string model;           // written into the request body
  uint16_t model_port = 0;
  uint16_t server_port = 0;
  // The project's test commands (run in the sandbox from worktree_root); empty: found from the
  // project (pytest for a Python project).
  std::vector<std::string> test_commands;
  const Clock* clock = &SystemClock::instance();  // the node's clock, that `run_started` is read on
  std::chrono::steady_clock::time_point run_started = clock->steady_now();
  // The run's iteration counter, shared with the caller; none: not shared.
  std::shared_ptr<std::atomic<uint32_t>> shared_iterations;
  std::optional<std::string> extra_guidance;  // pushed into the system prompt
  // The workspace's local policy block of the operator role; empty: none.
  std::string local_policy;
  bool has_required_outputs = false;
  // worktree_root is the run's own isolated git worktree: only then are checkpoints committed,
  // reset and cleaned there.
  bool isolated_worktree = false;
  // Where a restore keeps what it discards (the node's private temporary folder); empty: the
  // worktree's own .sivo folder.
  std::filesystem::path patch_root;
  // The run's blocking hooks: a call whose command holds a hook's pattern does not run and is
  // answered with the hook's message.
  std::vector<ToolHook> hooks;
  // Never null.
  std::shared_ptr<ExecutePorts> ports = std::make_shared<ExecutePorts>();
};

// The phase. The run gives the cancel flag, the event sender (events carry "phase": "execute"),
// the written-file list, the journal and the stall reason (RunContext::record_stall_reason).
boost::asio::awaitable<ExecuteOutcome> run_execute_phase(ExecuteInputs inputs, RunContext& run);


}  // namespace sivo::operator_::execute
