// One kernel run's state and the steps of its turn loop, shared by the files that hold them:
// agent_kernel.cpp (the run's state helpers and the loop), agent_kernel_setup.cpp (the run before
// its first turn), agent_kernel_ladder.cpp (the failure-signature ladder and the loop's bottom),
// agent_kernel_completion.cpp (what a completion claim goes through), agent_kernel_calls.cpp (one
// tool call of a turn), agent_kernel_page.cpp (the page after a turn: its checks, repairs and
// ships), agent_kernel_turn_end.cpp (what a turn's reply and its end mean for the run) and
// agent_kernel_desktop_watch.cpp (the progress watch of a run that drives this computer). Only
// those files include it.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <tuple>
#include <variant>

#include "core/log.h"
#include "core/one_line_summary.h"
#include "core/private_temp.h"
#include "core/text.h"
#include "core/user_folders.h"
#include "core/whole_file.h"
#include "operator/code_checks/backend_verify.h"
#include "operator/kernel/after_reply.h"
#include "operator/kernel/agent_kernel.h"
#include "operator/kernel/best_of_n.h"
#include "operator/kernel/build_rules.h"
#include "operator/kernel/call_repeats.h"
#include "operator/kernel/call_screens.h"
#include "operator/kernel/call_write_events.h"
#include "operator/kernel/code_verify.h"
#include "operator/kernel/contract_ledger.h"
#include "operator/kernel/convergence_steer.h"
#include "operator/kernel/cross_system.h"
#include "operator/kernel/developer_evidence.h"
#include "operator/kernel/domain_oracle.h"
#include "operator/kernel/expected_output.h"
#include "operator/kernel/express_scaffold.h"
#include "operator/kernel/failure_signature.h"
#include "operator/kernel/file_sort.h"
#include "operator/kernel/first_request.h"
#include "operator/kernel/incident_trace.h"
#include "operator/kernel/kernel_settings.h"
#include "operator/kernel/kernel_text.h"
#include "operator/kernel/loop_kit.h"
#include "operator/kernel/next_step_hint.h"
#include "operator/kernel/nonweb_ship.h"
#include "operator/kernel/oracle_audit.h"
#include "operator/kernel/page_convergence.h"
#include "operator/kernel/plateau_ladder.h"
#include "operator/kernel/project_tests_gate.h"
#include "operator/kernel/protected_inputs.h"
#include "operator/kernel/read_cache.h"
#include "operator/kernel/rebrief_ladder.h"
#include "operator/kernel/result_hygiene.h"
#include "operator/kernel/resume_take_up.h"
#include "operator/kernel/site_design.h"
#include "operator/kernel/small_model_kit.h"
#include "operator/kernel/steer_queue.h"
#include "operator/kernel/step_list.h"
#include "operator/kernel/test_first.h"
#include "operator/kernel/tool_grammar.h"
#include "operator/kernel/tool_search.h"
#include "operator/kernel/transcript.h"
#include "operator/kernel/transcript_compaction.h"
#include "operator/kernel/turn_budget.h"
#include "operator/model/operator_model_select.h"
#include "operator/pipeline_steps/run_trace.h"
#include "operator/run/dispatch.h"
#include "operator/run/evidence_watch.h"
#include "operator/run/lesson_feed.h"
#include "operator/run/run_notes.h"
#include "operator/run_gates/evidence_notes.h"
#include "operator/run_gates/kernel_prompt_blocks.h"
#include "operator/run_gates/page_ship_gate.h"
#include "operator/run_gates/program_output.h"
#include "operator/run_gates/progress_monitor.h"
#include "operator/run_gates/reply_text_helpers.h"
#include "operator/run_gates/run_summary.h"
#include "operator/run_gates/ship_gate_restore.h"
#include "operator/run_gates/site_links.h"
#include "operator/text/kernel_words.h"
#include "operator/text/request/aims.h"
#include "operator/text/request/target.h"
#include "operator/text/request/words.h"
#include "operator/text/requested_files.h"
#include "operator/text/small_text.h"
#include "operator/text/tool_call_paths.h"
#include "operator/tools/build_loop_schemas.h"
#include "operator/tools/call_preparation.h"
#include "operator/tools/tool_executor.h"
#include "providers/msg_sanitize.h"
#include "tools/native_tool_catalogue.h"
#include "tools/tool_result_text.h"

namespace sivo::operator_::kernel {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace kernel_loop {

// The brief of a fresh attempt, when the same stable failure survived the whole ladder.
inline constexpr std::string_view kFreshAttemptBrief =
    "PLATEAU_V2 fresh best-of-N: the same stable failure survived targeted edit, lookup/oracle, and "
    "subsystem "
    "rewrite. Start COMPLETELY FRESH with a different, simpler architecture. Write the complete file; do not "
    "preserve the broken subsystem shape.";

inline constexpr std::string_view kNoToolNudge =
    "No tool was called. Take exactly one tool action toward the goal, or call task_complete if the goal is "
    "genuinely achieved.";

// Everything one kernel run remembers between its phases; only the kernel's task touches it.
struct KernelState {
  KernelRequest in;
  const Env* env = nullptr;
  std::string model_goal;
  std::optional<fs::path> target_folder;
  std::vector<Step> steps;  // the run's step list, shown as todos
  std::optional<fs::path> run_notes_file;
  std::optional<std::string> recorded_blocker;  // the blocker last written to the run notes
  uint16_t resolved_model_port = 0;
  uint32_t lane_context_slots = 0;  // the context the lane reports, 0 when unknown
  bool artifact_existed_at_start = false;
  uint64_t last_turn_secs = 0;
  uint32_t same_tool_streak = 0;
  KernelLimits limits;
  json transcript = json::array();
  std::string fence_nonce;

  uint32_t iteration = 0;
  Clock::time_point run_started_at;
  Clock::time_point last_progress_at;
  uint32_t last_progress_iteration = 0;

  uint64_t output_multiplier = 1;
  bool truncation_escalation = false;
  std::optional<uint64_t> runaway_cap;
  std::optional<std::string> runaway_note;
  bool length_stopped = false;
  uint64_t output_cap = 0;

  uint64_t last_prompt_tokens = 0, max_prompt_tokens = 0, completion_total = 0;
  uint32_t model_calls = 0;

  std::set<std::string> offered_tool_names;
  json offered_tools = json::array();  // the turn's tool list as the model was sent it
  std::vector<json> searched_tools;  // tools the model's tool searches made callable, in the kernel's form
  bool write_pending = false;
  std::optional<std::string> forced_next_tool;
  std::optional<std::string> last_issue;
  uint64_t successful_mutations = 0;
  FailureStreak failures;
  std::set<std::string> gathering_reads;
  WriteChurn churn;
  std::vector<std::string> page_repairs;
  uint32_t plateau_triggers = 0;
  uint32_t last_trigger_turns = 0;
  std::optional<std::string> last_tool;
  std::optional<std::string> withheld_tool;
  std::set<std::string> readmitted_tools;          // asked for twice while not offered
  std::map<std::string, uint32_t> offer_refusals;  // refusals per tool as not offered this turn
  ContractLedger ledger;
  ReadCache reads;  // answers repeated reads of unchanged files

  json pending_tool_results = json::array();
  std::set<std::string> answered_call_ids;

  uint32_t completion_page_check_failures = 0;
  std::optional<std::string> last_completion_page_failure;
  // The same for the behaviour verifier's failures at completion (never reset).
  uint32_t completion_behavior_failures = 0;
  std::optional<std::string> last_completion_behavior_failure;
  uint32_t unchecked_refusals = 0;
  std::optional<CodeVerifyVerdict> code_verify_result;

  bool compaction_notice_shown = false;
  uint64_t paused_seen_ms = 0;  // the run's pause time already taken out of the no-progress clock

  // The failure-signature ladder and the attempts: a brief waits for the turn's close, a fresh
  // attempt or a ship of the best attempt is taken up after it.
  std::string system_text;
  std::string learned_scaffold_block;  // the account's learned conventions for this request, if any
  std::string missing_refs_nudged;     // the page's missing linked files last nudged ("|"-joined)
  PlateauLadderState plateau;
  BestOfN attempts;
  std::optional<std::string> text_at_last_check;
  std::vector<std::string> pending_briefs;
  std::optional<std::string> fresh_attempt_brief;
  bool ship_best = false;
  bool oracle_due = false;  // the ladder reached its lookup rung: the domain oracle is asked next

  std::vector<std::string> acceptance_properties;  // the test-first contract, when one was derived
  std::vector<fs::path> protected_inputs;          // files the task reads and must never rewrite
  uint32_t protected_input_refusals = 0;
  ProjectTestsGate tests;            // the project's own tests around the change
  uint32_t file_sort_refusals = 0;   // claims refused while files were not in place
  uint32_t test_first_failures = 0;  // drives of the page that failed its acceptance properties
  std::optional<std::string> last_test_first_failure;
  uint32_t review_flags = 0;  // objections of the agentic reviewer
  std::optional<std::string> last_review_flag;
  uint32_t completion_refusals = 0;   // claims refused because nothing the run left held up
  uint32_t single_file_refusals = 0;  // scaffolding refused in a one-file task
  bool keep_resume_state = false;     // the ending leaves the task's resume state in place
  uint32_t placeholder_paths = 0;     // calls that named a literal placeholder path
  CallRepeats repeats;                // the same call made again and again in a row
  // The primary artifact as the last call left it: a change since (a write, the kernel's repair)
  // starts the count of repeats over, since the same call may now answer otherwise.
  std::optional<std::pair<uintmax_t, fs::file_time_type>> repeats_stamp;
  uint32_t refused_calls = 0;         // calls refused or failed, the repeats answered unrun among them
  bool attempt_ended_on_repeat = false;     // this turn's attempt ended on a repeated call
  std::optional<std::string> repeat_stop;   // the run's closing text when no attempt was left
  bool artifact_written_this_turn = false;  // a write of the primary artifact succeeded this turn
  uint32_t wrong_repo_redirects = 0;  // writes sent on to the one same-named file of the folder

  // The turn-end progress check: what the last turn did, the streaks kept across turns, and the
  // primary artifact's content at set-up (what the ship-gate restore puts back).
  std::optional<std::string> artifact_baseline;
  std::optional<std::string> action_fingerprint;
  uint32_t repeat_streak = 0;
  uint32_t perceive_streak = 0;
  uint32_t no_progress_turns = 0;
  uint32_t turns_since_improvement = 0;
  uint32_t clean_finish_nudges = 0;
  bool files_changed_this_turn = false;
  bool perceive_only_turn = false;
  uint32_t churn_turns = 0;     // passes of the loop bottom since the page last checked clean
  bool verified_clean = false;  // this attempt's page has checked clean once
  // The best verification level the page's checks reached (0 it does not render, 1 it renders, 2
  // its behaviour check passes too; -1 none yet), and whether this turn raised it.
  int32_t best_verification_level = -1;
  int32_t best_code_check_level = -1;  // the automatic code checks of a written file that is no page
  bool improved_this_turn = false;
  // The look at the page after each turn that wrote it: page-check failures in this attempt, and
  // how often in a row the same class of error came back.
  uint32_t failed_verifications = 0;
  uint32_t same_error_streak = 0;
  std::optional<std::string> last_failure_class;
  RebriefLadderState rebrief;            // the ship gate's faults fed back as briefs
  std::set<std::string> dropped_drafts;  // sibling pages the primary page never mentions
  bool primary_leads = false;            // the ship's tidy-up put the primary page first
  bool trajectory_unverified = false;    // a "done" ending that was not verified

  // A run that drives this computer is watched turn by turn for material progress and new screen
  // states (none: the run is not watched), with the trace of its calls' outcomes.
  std::optional<run_gates::ProgressMonitor> desktop_watch;
  pipeline_steps::CortexTrace cortex_trace;
  bool named_app_observed = false;  // a call that ran showed the application the request names

  bool goal_accepted = false;
  bool accepted_unchecked = false;
  bool accepted_with_defects = false;
  std::string final_message;

  std::vector<std::string> touched_files() const {
    std::vector<std::string> out;
    for (auto& p : in.run->written_files.snapshot())
      if (std::ranges::find(out, p) == out.end() && !dropped_drafts.contains(p)) out.push_back(p);
    if (primary_leads && in.primary_artifact) {
      const auto primary = std::ranges::find(out, in.primary_artifact->string());
      if (primary != out.end()) std::rotate(out.begin(), primary, primary + 1);
    }
    return out;
  }
  std::string iter_prefix() const { return fmt::format("[agent_kernel] iter={}", iteration); }
};

// What a turn did, measured when it closed.
struct TurnFacts {
  size_t written_before = 0;
  uint64_t mutations_before = 0;
  std::optional<std::pair<uintmax_t, fs::file_time_type>> stamp_before;
};

// The page check of the page as it is now, with its text.
struct PageCheck {
  PageCheckVerdict verdict;
  std::optional<std::string> text;
};

// The clean finish of a page that renders: the best copy is put back and the ship gate looks at
// the finished page (its own links and routes, and the page check on it as it is now). A fault it
// finds comes back as a brief while the re-brief ladder has stages left; past them the page ships
// "partial" naming it, except that with the failure-signature ladder on a stall count never ships
// a failing page (blocked).
struct CleanFinish {
  std::optional<KernelOutcome> outcome;
  bool repairing = false;
  bool blocked = false;
};

// What a turn with tool calls means for the run before its artifact is looked at: a requested
// receipt that carries its marker ends the run "done"; a primary file gone right after its write is
// asked for again (the turn ends there); a written file that is no page is shown back by its first
// and last lines, and its automatic code checks measure its level.
struct AfterReply {
  std::optional<KernelOutcome> ended;
  bool turn_over = false;
};

// What the progress watch of a desktop run made of a turn, once its calls ran: the escalation
// the model is told after the turn's results, or the text the run ends with.
struct DesktopWatch {
  std::optional<std::string> escalation;
  std::optional<std::string> end_text;
};

uint32_t saturating_add(uint32_t a, uint32_t b);
void start_desktop_watch(KernelState& s);
// Judges the turn (its calls and their results as the transcript gets them) and adds its notes
// to the turn's last result; nothing for a run that is not watched.
DesktopWatch watch_desktop_turn(KernelPorts& ports, KernelState& s, const std::vector<ReplyToolCall>& calls);
void emit(KernelPorts&, KernelState& s, json event);
asio::awaitable<void> yield_at_step_boundary(KernelPorts& ports, KernelState& s);
void absorb_pauses(KernelState& s);
void tick_steps(KernelPorts& ports, KernelState& s, const json& content);
void note_unlocked_artifact_goal(KernelPorts& ports, KernelState& s);
void keep_run_notes(KernelState& s);
void save_kernel_checkpoint(KernelPorts& ports, KernelState& s);
void compact_turn_transcript(KernelPorts& ports, KernelState& s);
KernelOutcome finish(KernelPorts& ports, KernelState& s, bool ok, std::string status, std::string text,
                     std::optional<std::string> last_failure,
                     std::optional<std::string> label = std::nullopt);
void log_helper_rollup(const KernelState& s);
void publish_ship(KernelState& s, const std::string& status, const std::string& text, std::string_view cause,
                  const std::optional<std::string>& reason, bool reverted, bool done);
KernelOutcome finish_cancelled(KernelPorts& ports, KernelState& s);
std::optional<std::string> tool_name_of(const json& def);
bool artifact_exists(const KernelState& s);
json shape_turn_tools(KernelState& s);
void trace_request_shape(const fs::path& folder, uint32_t iteration, const json& tools,
                         const json& transcript);
uint64_t artifact_bytes(const KernelState& s);
void note_verification_level(KernelState& s, int32_t level);
void add_result(KernelState& s, const std::string& id, std::string_view text, bool is_error);
void finalize_links(KernelState& s);
bool take_ladder_top(KernelState& s, const PlateauStep& step);
void note_oracle_rung(KernelState& s, const PlateauStep& step);
void climb_plateau_ladder(KernelPorts& ports, KernelState& s, const std::string& page_text, size_t failures,
                          const std::string& defects, const std::string& feedback = {});
void start_fresh_attempt(KernelState& s, const std::string& brief);
asio::awaitable<std::optional<KernelOutcome>> after_turn_ladder(KernelPorts& ports, KernelState& s);
asio::awaitable<void> derive_acceptance_contract(KernelPorts& ports, KernelState& s);
asio::awaitable<PageCheckVerdict> with_behavior_check(KernelPorts& ports, KernelState& s,
                                                       const std::optional<std::string>& text,
                                                       PageCheckVerdict verdict);
asio::awaitable<std::optional<std::string>> run_domain_oracle(KernelPorts& ports, KernelState& s,
                                                              const std::string& failure);
bool refuse_unchecked(KernelState& s, const ReplyToolCall& call, const std::string& reason,
                      std::string_view answer);
asio::awaitable<bool> completion_behavior_check(KernelPorts& ports, KernelState& s,
                                                 const ReplyToolCall& call, const fs::path& page,
                                                 bool is_game);
asio::awaitable<bool> completion_page_check(KernelPorts& ports, KernelState& s, const ReplyToolCall& call);
asio::awaitable<bool> written_sources_parse(KernelPorts& ports, KernelState& s, const ReplyToolCall& call);
asio::awaitable<bool> verify_completion_code(KernelPorts& ports, KernelState& s, const ReplyToolCall& call);
std::optional<std::string> requested_outputs_missing(const KernelState& s);
// The finished-artifact battery (exists, renders, works, code check, output, backend) on `target`
// for the run's request; the first failure, or nothing.
asio::awaitable<std::optional<std::string>> check_finished_artifact(KernelPorts& ports, KernelState& s,
                                                                    std::optional<fs::path> target);
asio::awaitable<bool> finished_artifact_gate(KernelPorts& ports, KernelState& s, const ReplyToolCall& call);
// The finished-artifact battery's checks as the kernel's ports give them; a check the node does
// not have answers as a check that cannot run here.
class KernelArtifactChecks final : public run_gates::ArtifactCheckPorts {
 public:
  explicit KernelArtifactChecks(KernelPorts& ports) : ports_(ports) {}
  asio::awaitable<PageCheckVerdict> render(fs::path page, bool expects_canvas) override;
  asio::awaitable<PageCheckVerdict> playability(fs::path page) override;
  asio::awaitable<PageCheckVerdict> behavior(fs::path page, std::string request) override;
  asio::awaitable<std::optional<std::string>> code_check(fs::path file) override;
  asio::awaitable<std::optional<run_gates::ScriptRunOutcome>> run_script(run_gates::ScriptRunRequest run) override;
  asio::awaitable<std::optional<std::string>> backend_run_check(fs::path folder, bool full) override;

 private:
  KernelPorts& ports_;
};
asio::awaitable<pipeline_steps::ProjectTestRun> run_project_tests_now(KernelPorts& ports, KernelState& s,
                                                                std::chrono::seconds limit);
void prepare_project_tests(KernelState& s, const std::vector<std::string>& paths);
asio::awaitable<void> take_tests_before_picture(KernelPorts& ports, KernelState& s, const ToolCall& call);
asio::awaitable<bool> ask_once_for_a_test(KernelPorts& ports, KernelState& s, const ReplyToolCall& call);
asio::awaitable<bool> project_tests_after_run(KernelPorts& ports, KernelState& s, const ReplyToolCall& call);
asio::awaitable<bool> test_first_acceptance(KernelPorts& ports, KernelState& s, const ReplyToolCall& call,
                                            std::string& note);
asio::awaitable<bool> agentic_review(KernelPorts& ports, KernelState& s, const ReplyToolCall& call,
                                     const std::string& summary, std::string& note);
std::vector<std::string> owed_status_tools(const KernelState& s);
asio::awaitable<void> complete_task(KernelPorts& ports, KernelState& s, const ReplyToolCall& call);
asio::awaitable<std::string> execute_with_deadline(KernelPorts& ports, KernelState& s, ToolCall call);
std::string transcript_text(const KernelState& s, const std::string& tool, const json& args,
                            const std::string& result);
bool is_mutation_tool(std::string_view tool);
bool counts_as_progress(KernelState& s, const std::string& tool, const json& args, const std::string& result);
std::optional<fs::path> output_folder(const KernelState& s);
// The folder the goal's named files are read from: the output's folder, else the run's own
// (its worktree, else its project); none without either.
std::optional<fs::path> inputs_folder(const KernelState& s);
bool refuse_protected_input_write(KernelState& s, const ReplyToolCall& call, const ToolCall& prepared);
asio::awaitable<void> break_repeated_failure(KernelPorts& ports, KernelState& s, const std::string& tool,
                                             const ToolOutcome& outcome);
asio::awaitable<void> consult_domain_oracle(KernelPorts& ports, KernelState& s, bool into_transcript);
std::optional<json> result_args_summary(const std::string& tool, const json& args);
std::optional<int32_t> reported_exit_code(std::string_view result);
void record_call_evidence(KernelPorts& ports, const std::string& tool, const json& args,
                          const std::string& result, ToolOutcomeKind kind);
void answer_tool_search(KernelPorts& ports, KernelState& s, const ReplyToolCall& call);
asio::awaitable<void> process_call(KernelPorts& ports, KernelState& s, const ReplyToolCall& call);
// The call through the loop guard: from the third identical call in a row it is answered unrun,
// the fifth ends the attempt; every refused or failed call is counted.
asio::awaitable<void> process_guarded_call(KernelPorts& ports, KernelState& s, const ReplyToolCall& call);
// The run's end when the loop guard ended its last attempt (and the turn's guard reset).
std::optional<KernelOutcome> repeat_stop(KernelPorts& ports, KernelState& s);
// The closing text of the no-progress plateau's end: what was written, the refused calls, the last
// problem, and, when nothing was written, that a larger model may do the task.
std::string plateau_end_text(const KernelState& s, uint32_t without_progress, const std::string& last_tool);
// What a time-limit stop adds: the refused calls, and for a time-bound model what it wrote, or that
// it wrote nothing, and that a larger model may do the task (empty when neither applies).
std::string stall_stop_note(const KernelState& s);
void close_turn(KernelPorts& ports, KernelState& s, const json& reply_content,
                const std::vector<ReplyToolCall>& calls);
void meter_reply(KernelPorts& ports, KernelState& s, const json& reply, Clock::time_point started);
std::string next_step_suggestion(const KernelState& s);
std::optional<KernelOutcome> loop_bottom_fresh_attempt(KernelPorts& ports, KernelState& s);
// When the run's limits fall due: its total-runtime budget counted from its start, its no-progress
// budget from its last progress (moved on by the pauses it took).
Clock::time_point limits_due_at(KernelState& s);
// The run's honest end once one of those limits has passed; none while both hold.
std::optional<KernelOutcome> limits_stop(KernelPorts& ports, KernelState& s);
std::optional<KernelOutcome> loop_bottom(KernelPorts& ports, KernelState& s);
std::optional<std::pair<uintmax_t, fs::file_time_type>> artifact_stamp(const KernelState& s);
bool is_page_artifact(const KernelState& s);
asio::awaitable<std::optional<KernelOutcome>> ship_nonweb_deliverable(KernelPorts& ports, KernelState& s,
                                                                      const fs::path& deliverable);
asio::awaitable<PageCheck> check_page_now(KernelPorts& ports, KernelState& s);
void loop_bottom_plateau_step(KernelPorts& ports, KernelState& s, const PageCheck& page);
asio::awaitable<bool> page_renders_clean(KernelPorts& ports, KernelState& s, const PageCheck& page);
void begin_repair_pass(KernelPorts& ports, KernelState& s, std::string brief);
bool restore_best_for_ship(KernelState& s);
KernelOutcome ship_behavior_plateau(KernelPorts& ports, KernelState& s, bool renders_clean);
asio::awaitable<CleanFinish> clean_finish_ship(KernelPorts& ports, KernelState& s, const PageCheck& before);
// How a failed model call ends the run: a cancel's as cancelled; a turn cut when the run's limits
// fell due as the check between turns would have ended it, the part of the turn written by then
// dropped with it, unless the page on disk last checked clean and passes the clean finish's checks
// now (then it ships as a claim of it would have); any other failure as an error.
asio::awaitable<KernelOutcome> failed_call_ending(KernelPorts& ports, KernelState& s, std::string error);
// The verdict's errors joined by "; " (empty when it has none); the failure text is they, else its
// reason.
std::string joined_errors(const PageCheckVerdict& verdict);
std::string verdict_failure_text(const PageCheckVerdict& verdict);
asio::awaitable<std::string> developer_look(KernelPorts& ports, KernelState& s, const fs::path& page,
                                            const std::string& text);
std::optional<std::string> apply_page_repair(KernelState& s, const fs::path& page, std::string_view hint);
asio::awaitable<void> after_turn_page_check(KernelPorts& ports, KernelState& s,
                                            const std::vector<ReplyToolCall>& calls, const TurnFacts& facts);
asio::awaitable<AfterReply> after_reply_steps(KernelPorts& ports, KernelState& s, const TurnFacts& facts);
asio::awaitable<std::optional<KernelOutcome>> turn_end_check(KernelPorts& ports, KernelState& s,
                                                             const std::vector<ReplyToolCall>& calls,
                                                             const TurnFacts& facts);

// Before the first turn (agent_kernel_setup.cpp).
// The run's state seeded from its request and ports: its environment, notes file, step list and
// the goal the model is given, with what an interrupted attempt's notes say (returned, for the
// goal message).
std::string seed_kernel_state(KernelPorts& ports, KernelState& s);
// Before the first turn: a file sort carried out at once, the lane that serves the model, the
// target's folder and the undo snapshot of the artifact. The outcome when the run ends here.
asio::awaitable<std::optional<KernelOutcome>> prepare_kernel_run(KernelPorts& ports, KernelState& s);
// The run's limits, contract ledger, protected inputs, the artifact's baseline and the lane's
// context, read once before the first request.
asio::awaitable<void> read_kernel_setup(KernelPorts& ports, KernelState& s);
// The first request: what an earlier run of the task saved, the lessons of past runs, the page's
// design, a server's scaffold and the device's state, in the system text and the goal message.
asio::awaitable<void> open_transcript(KernelPorts& ports, KernelState& s, const std::string& notes_block);
}  // namespace kernel_loop
}  // namespace sivo::operator_::kernel
