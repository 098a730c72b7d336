// One execute phase's state and the steps of its tool loop, shared by the files that hold them:
// execute_phase.cpp (the state, the prompts and the loop), execute_phase_completion.cpp (a finish
// claimed or a reply without calls), execute_phase_calls.cpp (one tool call of a turn and its
// guards) and execute_phase_watch.cpp (what watches the loop between turns: resume state, steers,
// progress, convergence, the idle rule and the plan item's judge). Only those files include it.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "context/text_clip.h"
#include "core/json.h"
#include "core/log.h"
#include "core/python_runner.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "db/stores/incidents.h"
#include "db/stores/operator_resume_states.h"
#include "operator/code_checks/check_report.h"
#include "operator/code_checks/post_edit_checks.h"
#include "operator/code_checks/run_helpers.h"
#include "operator/code_checks/script_checks.h"
#include "operator/code_checks/tool_checks.h"
#include "operator/code_search/repo_map.h"
#include "operator/execute/acceptance_gate.h"
#include "operator/execute/code_ship_gate.h"
#include "operator/execute/convergence.h"
#include "operator/execute/edit_arguments.h"
#include "operator/execute/execute_phase.h"
#include "operator/execute/failure_lines.h"
#include "operator/execute/goal_tree.h"
#include "operator/execute/harness_verdict.h"
#include "operator/execute/intent_sentences.h"
#include "operator/execute/long_run.h"
#include "operator/execute/model_turn.h"
#include "operator/execute/named_tools.h"
#include "operator/execute/narration.h"
#include "operator/execute/no_call_checks.h"
#include "operator/execute/phase_call_screens.h"
#include "operator/execute/read_only_batch.h"
#include "operator/execute/recent_actions.h"
#include "operator/execute/rename_contract.h"
#include "operator/execute/run_kinds.h"
#include "operator/execute/source_sanity.h"
#include "operator/execute/strategist.h"
#include "operator/execute/todo_list.h"
#include "operator/execute/tool_catalogue.h"
#include "operator/execute/tool_results.h"
#include "operator/execute/verified_edit.h"
#include "operator/execute/working_set.h"
#include "operator/kernel/kernel_settings.h"
#include "operator/kernel/result_hygiene.h"
#include "operator/kernel/steer_queue.h"
#include "operator/kernel/write_snapshots.h"
#include "operator/model/app_operator_call.h"
#include "operator/pipeline_steps/project_tests.h"
#include "operator/pipeline_steps/python_checks.h"
#include "operator/pipeline_steps/run_plan.h"
#include "operator/pipeline_steps/run_trace.h"
#include "operator/pipeline_steps/step_callables.h"
#include "operator/run/build_support.h"
#include "operator/run/operator_services.h"
#include "operator/run/run_context.h"
#include "operator/run/task_hash.h"
#include "operator/run_gates/evidence_notes.h"
#include "operator/run_gates/program_output.h"
#include "operator/run_gates/progress_monitor.h"
#include "operator/shell/code_task_guard.h"
#include "operator/shell/shell_runner.h"
#include "operator/text/request/aims.h"
#include "operator/text/request/phrases.h"
#include "operator/text/request/shapes.h"
#include "operator/text/request/words.h"
#include "operator/text/requested_files.h"
#include "operator/text/small_text.h"
#include "operator/tools/operator_paths.h"
#include "operator/tools/tool_executor.h"
#include "providers/call_switches.h"
#include "providers/msg_sanitize.h"
#include "screens/security_screens.h"
#include "screens/tool_output_caps.h"
#include "server/app_state.h"
#include "tools/tool_parse.h"
#include "tools/tool_result_text.h"

namespace sivo::operator_::execute::phase_loop {

namespace fs = std::filesystem;

namespace asio = boost::asio;

using pipeline_steps::all_items_pass;
using pipeline_steps::count_passing_items;
using pipeline_steps::current_run_plan_item;
using pipeline_steps::decompose_run_plan_items;
using pipeline_steps::load_run_plan;
using pipeline_steps::roll_up_run_plan;
using pipeline_steps::run_plan_block;
using pipeline_steps::run_plan_children;
using pipeline_steps::run_plan_contract_violation;
using pipeline_steps::run_plan_item_depth;
using pipeline_steps::run_plan_item_parent;
using pipeline_steps::RunPlanItem;
using pipeline_steps::RunPlanKeeper;
using pipeline_steps::save_run_plan;
using context::clip_text_collapsed;
using run_gates::browser_evidence_note;
using run_gates::check_iteration_progress;
using run_gates::MonitoredCall;
using run_gates::MonitorVerdict;
using run_gates::ProgressMonitor;
using run_gates::runtime_evidence_note;
using run_gates::start_progress_monitor;

using nlohmann::json;

inline constexpr std::string_view kVerifiedBase =
    "Verified code task complete after successful post-mutation project verification.";

inline constexpr std::string_view kUnverifiedBase =
    "Implementation complete, but project verification could NOT run (environment issue) — the change is NOT "
    "independently harness-verified.";

inline constexpr std::string_view kRenameVerified =
    "Verified rename-contract task complete: the old identifier is absent, the new identifier is present, "
    "and "
    "Python files compile.";

// What has been changed and what has been verified since, for a code task.
struct VerificationState {
  bool saw_mutation = false;
  bool verified_after_mutation = false;
  bool verification_unavailable = false;
  bool completion_attempted = false;
  uint64_t mutations = 0;
  std::vector<std::string> written;

  void landed(const std::string& path) {
    if (mutations < UINT64_MAX) ++mutations;
    saw_mutation = true;
    verified_after_mutation = false;
    if (std::ranges::find(written, path) == written.end()) written.push_back(path);
  }
};

struct PendingCall {
  std::string id;
  std::string name;
  json args = json::object();
};

struct Phase {
  ExecuteInputs in;
  RunContext& run;
  const Env& env;
  RunKinds kinds;
  ExecuteLimits limits;
  std::string core_request;
  RecentIntentSentences shown_intents;  // the sentences shown when the node keeps none
  json messages = json::array();
  json tools = json::array();
  uint32_t iteration = 0;
  uint32_t last_progress_iteration = 0;
  uint32_t stalled_for = 0;
  size_t files_seen = 0;
  uint32_t empty_streak = 0;
  uint32_t env_failures = 0;
  uint32_t acceptance_rejections = 0;
  bool probed = false;
  uint32_t probe_iteration = 0;
  VerificationState verify;
  std::optional<TestLines> baseline;
  std::optional<RunPlanKeeper> plan;
  std::optional<RunPlanItem> current_item;
  size_t best_plan_passed = 0;
  std::vector<std::string> touched;   // in first-seen order
  std::set<std::string> known_files;  // every path the written-file list has named
  std::optional<bool> tests_green;
  std::string last_test_output;
  std::filesystem::path offload_folder;
  std::string repo_map;  // the files of the worktree most relevant to the request
  std::vector<TodoItem> todo;
  // The nonce of this phase's fence around content from outside the machine.
  std::string fence_nonce = kernel::new_fence_nonce();
  // The screens around each call and the run's checkpoints, made when the phase starts.
  std::optional<CallGuards> guards;
  std::optional<RunCheckpoints> checkpoints;
  run_gates::MutationProgressGuard progress;
  // The ship gate's memory, and the test runner the baseline was taken with.
  ShipGateMemory ship;
  std::optional<fs::path> runner;
  std::string runner_command;
  // A plain rename of a function across the project, checked without the model.
  std::optional<RenameContract> rename;
  // Each file's content before the phase first changed it ("" for a file it made).
  std::map<std::string, std::string> originals;
  // What keeps a code task converging: the focused source, the unverified read-only turns.
  ConvergenceState convergence;
  // The project's own tests before the first write: taken once; passing, failing or none.
  bool project_baseline_taken = false;
  std::optional<bool> project_baseline_passing;
  // The turn's modes, as the convergence step set them.
  TurnModes turn_modes;
  // The words of the Python text the run's edits inserted, kept by the checks after each edit.
  std::shared_ptr<std::set<std::string>> edit_identifiers = std::make_shared<std::set<std::string>>();
  // The benchmark solution's tests passed after an edit: the phase's closing text.
  std::optional<std::string> benchmark_passed;
  // The progress monitor and the fresh budgets its step backs gave; the trace of tool outcomes
  // when the run hands the phase none of its own.
  ProgressMonitor monitor;
  pipeline_steps::CortexTrace trace;
  uint32_t replans = 0;
  // The last real progress a step back's fresh budget hid, and the iteration that budget started:
  // the verified floor measures its stall from real progress, so re-plans cannot put it off.
  std::optional<uint32_t> progress_before_replan;
  uint32_t replan_mark = 0;
  // The files the phase saw and wrote, read by the look at an edit's arguments.
  EditArgumentRecord edits;
  // The build steerer's memory: when it was last asked at an iteration's top, the recent call lines
  // and the head of the latest result.
  uint32_t last_steer_iteration = 0;
  std::vector<std::string> recent_calls;
  std::string latest_output;
  // The idle rule's memory: iterations since a verified change whose completion was attempted,
  // the change count it last saw, and when the phase last checked an unverified change itself.
  uint32_t idle_count = 0;
  uint64_t idle_mutations_seen = 0;
  std::optional<uint32_t> last_finisher_iteration;
  // A desktop task that names its application: an iteration's executed calls showed it launched or
  // seen. Set once, never cleared.
  bool named_app_observed = false;
  // The latest iteration's tool results, the evidence a refused substitute product is answered from.
  std::string last_results_text;
  // The calls of this iteration that ran (name, arguments and result), not those a screen refused.
  std::string ran_this_iteration;
  // A step's results showed a failure that no later check has yet shown cleared.
  bool failures_pending = false;
  // The change count at which the completion gate refused the phase's own finish of a requested
  // edit: the same files are not offered to it again.
  std::optional<uint64_t> edit_finish_refused_at;
  // The plan item a step changed without a failure before any test run verified the change: a
  // later step's green run passes it.
  std::optional<std::string> item_changed_unverified;
  // The change count at which the completion gate refused the end of a finished run plan.
  std::optional<uint64_t> plan_finish_refused_at;
  // This step's file-changing calls that the look at their arguments answered in their place.
  size_t unrun_changing_calls = 0;
};

struct TestRun {
  bool passed = false;
  bool unavailable = false;
  std::string report;
};

// After an iteration's calls: the progress monitor's trace and check. Its guidance joins the notes
// and makes the phase step back (a side call to the run's model) for a reflection and, a few times
// per phase, a fresh stall budget; its first hard stop is the escalation told after the results,
// the next ends the phase. A run ended this way is not done, so it ends as failed.
struct ProgressWatch {
  std::optional<std::string> escalation;
  std::optional<ExecuteOutcome> ended;
};

// What the convergence step decided for the coming turn.
struct ConvergenceTurn {
  TurnModes modes;
  std::vector<std::string> messages;        // user messages that join this turn only
  std::optional<PendingCall> harness_call;  // the test the phase runs in place of a model turn
  std::string reply_text;                   // the turn's text when the phase runs the test
  std::optional<ExecuteOutcome> ended;      // the review did not converge
};

// What the idle rule of a code task decided at an iteration's top.
struct IdleStep {
  bool next_iteration = false;  // a correction went to the model: the iteration starts again
  std::optional<ExecuteOutcome> ended;
};

uint32_t saturating_add(uint32_t a, uint32_t b);
// Iterations since the last real progress, a step back's fresh budget not counted as progress.
uint32_t floor_stalled_for(const Phase& p);
// A step back's fresh budget: the stall clock restarts, the real progress it hides is kept.
void refresh_stall_budget(Phase& p);
void emit(Phase& p, json event);
void thinking(Phase& p, std::string label);
void code_log(const Phase& p, std::string_view line);
// One executed call's result on the console: the desktop task's line, then the code task's.
void log_call_result(const Phase& p, const std::string& tool, const std::string& result);
void update_todo(Phase& p, std::string_view reply);
std::string written_list(const std::vector<std::string>& files);
ExecuteOutcome end(Phase& p, ExecuteEnd how, std::string text);
json code_tool_schemas(bool forbids_bash, bool checkpoints);
std::string code_agent_prompt(const Phase& p);
std::string first_user_message(const Phase& p);
std::string python_word(const Env& env);
std::optional<std::string> project_test_command(const Phase& p);
bool environment_failure(std::string_view result);
asio::awaitable<TestRun> run_tests(Phase& p, const std::string& command, uint32_t timeout_secs);
asio::awaitable<TestRun> code_task_harness(Phase& p);
asio::awaitable<TestRun> run_written_files_harness(Phase& p);
std::string completion_text(std::string_view base, std::string_view summary);
std::vector<PendingCall> reply_calls(const json& reply, bool& native);
std::string reply_text(const json& reply);
json assistant_with_calls(const std::string& text, const std::vector<PendingCall>& calls);
std::string file_digest(const fs::path& path);
fs::path resolve_in_worktree(const Phase& p, const std::string& raw);
std::string model_call_role(std::string_view name);
bool is_read_only(std::string_view name);
void trace_outcome(Phase& p, const std::string& tool, const std::string& result);
void remember_failure(const Phase& p, const std::string& tool, const std::string& result);
void file_progress_hook(Phase& p);
std::string python_compile_command(const Phase& p, const fs::path& path);
asio::awaitable<std::optional<std::string>> early_verified_finish(Phase& p);
asio::awaitable<void> off_loop(Phase& p, pipeline_steps::BlockingTask work);
asio::awaitable<std::optional<std::string>> run_ship_gate(Phase& p);
// The ship gate's correction sent as its tool result and logged like any tool result.
void report_ship_gate_correction(Phase& p, const std::string& correction);
std::optional<std::string> unverified_source_sanity(const Phase& p);
void refuse(Phase& p, const std::string& label, const std::string& message, const std::string& text,
            const std::vector<PendingCall>& calls, bool native);
void accept_calls(Phase& p, const std::string& text, const std::vector<PendingCall>& calls, bool native);
// `own_closing`: the phase's own finish text in place of the completion call's summary.
asio::awaitable<std::optional<ExecuteOutcome>> completion_gate(
    Phase& p, const std::vector<PendingCall>& calls, const std::string& text, bool native,
    std::optional<std::string> own_closing = std::nullopt);
struct EditFinish {
  bool next_iteration = false;  // the plan's next item is worked: this step's later checks wait
  std::optional<ExecuteOutcome> ended;
};
asio::awaitable<EditFinish> requested_edit_finish(Phase& p);
asio::awaitable<std::optional<ExecuteOutcome>> no_call_reply(Phase& p, const std::string& text);
asio::awaitable<void> focused_read(Phase& p, const PendingCall& call, const std::string& result);
// The call through the run's executor; `stopped` learns how the person's consent stopped it.
asio::awaitable<std::string> run_one_call(Phase& p, const PendingCall& call,
                                          std::optional<ConsentStop>& stopped);
void record_rust_checks(const Phase& p, const std::vector<code_checks::LanguageCheck>& language_checks);
asio::awaitable<std::string> check_edit(Phase& p, const PendingCall& call, const std::string& result);
std::optional<fs::path> path_in_worktree(const Phase& p, const std::string& raw);
asio::awaitable<void> project_test_baseline(Phase& p, const PendingCall& call);
asio::awaitable<void> repair_guard(Phase& p, const std::pair<fs::path, std::string>& pre_edit,
                                   std::string& result);
std::vector<std::string> requested_formats(std::string_view request);
// A deliverable that is a game, a picture, a video or a 3D model (a web page is none).
bool creative_artifact_build(std::string_view request, const RequestRead& read);
CallScreenFacts call_screen_facts(const Phase& p);
// The panel's tool_result of one call: a screen's refusal as the screen words it (`shown`), else
// the checked result, else the tool's own.
json call_result_event(const std::string& tool, const std::string& shown, const std::string& checked,
                       const std::string& result);
// One call of a sequential reply; `shown` gets what the panel shows when a screen refused it.
asio::awaitable<std::string> guarded_call(Phase& p, const PendingCall& call, std::string& reflexion,
                                          std::string& checked, std::string& shown);
asio::awaitable<std::optional<ExecuteOutcome>> blocked_call_exit(Phase& p);
void keep_resume_state(const Phase& p, const std::string& status, const std::string& lead);
asio::awaitable<void> periodic_resume_state(Phase& p);
asio::awaitable<bool> rename_contract_met(Phase& p);
asio::awaitable<std::optional<ExecuteOutcome>> rename_contract_end(Phase& p);
asio::awaitable<void> step_boundary_pause(Phase& p);
void take_person_updates(Phase& p);
std::optional<std::string> mutation_progress(Phase& p, const std::vector<PendingCall>& calls,
                                             const std::vector<std::string>& blocks);
void remember_calls(Phase& p, const std::vector<PendingCall>& calls, const std::vector<std::string>& blocks);
asio::awaitable<std::optional<kernel::SteerSuggestion>> ask_steer(Phase& p, std::string detail);
asio::awaitable<void> watchdog_steer(Phase& p);
asio::awaitable<ProgressWatch> watch_progress(Phase& p, const std::vector<PendingCall>& calls,
                                              const std::vector<std::string>& blocks,
                                              std::vector<std::string>& notes);
void fold_context(Phase& p);
void compress_context(Phase& p);
asio::awaitable<bool> progress_beats(Phase& p);
void narrate(Phase& p, const std::string& reply);
void record_decision(Phase& p, const std::string& reply, const std::vector<PendingCall>& calls);
VerificationView verification_view(const Phase& p);
asio::awaitable<ConvergenceTurn> convergence_step(Phase& p);
asio::awaitable<void> narrate_calls(Phase& p, const std::vector<PendingCall>& calls, const std::string& text,
                                    bool native);
asio::awaitable<IdleStep> idle_rule(Phase& p);
asio::awaitable<std::optional<ExecuteOutcome>> judge_plan_item(Phase& p,
                                                               const std::vector<PendingCall>& calls,
                                                               const std::vector<std::string>& blocks,
                                                               size_t touched_before);
asio::awaitable<ExecuteOutcome> run_loop(Phase& p);

}  // namespace sivo::operator_::execute::phase_loop
