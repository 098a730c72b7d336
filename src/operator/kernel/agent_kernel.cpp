#include "operator/kernel/agent_kernel.h"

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
#include "operator/checks/backend_verify.h"
#include "operator/gates/kernel_prompt_blocks.h"
#include "operator/gates/program_output.h"
#include "operator/gates/reply_text_helpers.h"
#include "operator/gates/request_readings.h"
#include "operator/gates/run_summary.h"
#include "operator/gates/ship_gate.h"
#include "operator/gates/ship_gate_restore.h"
#include "operator/gates/site_links.h"
#include "operator/kernel/after_reply.h"
#include "operator/kernel/best_of_n.h"
#include "operator/kernel/build_rules.h"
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
#include "operator/kernel/steer_queue.h"
#include "operator/kernel/step_list.h"
#include "operator/kernel/test_first.h"
#include "operator/kernel/tool_grammar.h"
#include "operator/kernel/tool_search.h"
#include "operator/kernel/transcript.h"
#include "operator/kernel/transcript_compaction.h"
#include "operator/kernel/turn_budget.h"
#include "operator/model/operator_model_select.h"
#include "operator/run/evidence_watch.h"
#include "operator/run/lesson_feed.h"
#include "operator/run/request_text.h"
#include "operator/run/run_notes.h"
#include "operator/text/kernel_words.h"
#include "operator/text/request_words.h"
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

namespace {

// The brief of a fresh attempt, when the same stable failure survived the whole ladder.
constexpr std::string_view kFreshAttemptBrief =
    "PLATEAU_V2 fresh best-of-N: the same stable failure survived targeted edit, lookup/oracle, and "
    "subsystem "
    "rewrite. Start COMPLETELY FRESH with a different, simpler architecture. Write the complete file; do not "
    "preserve the broken subsystem shape.";

constexpr std::string_view kNoToolNudge =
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
  uint32_t completion_behaviour_failures = 0;
  std::optional<std::string> last_completion_behaviour_failure;
  uint32_t unchecked_refusals = 0;
  std::optional<CodeVerifyVerdict> code_verify_result;

  bool compaction_notice_shown = false;
  uint64_t paused_seen_ms = 0;  // the run's pause time already taken out of the no-progress clock

  // The failure-signature ladder and the attempts: a brief waits for the turn's close, a fresh
  // attempt or a ship of the best attempt is taken up after it.
  std::string system_text;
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
  bool trajectory_unverified = false;    // a "done" ending that was not verified

  bool goal_accepted = false;
  bool accepted_unchecked = false;
  bool accepted_with_defects = false;
  std::string final_message;

  std::vector<std::string> touched_files() const {
    std::vector<std::string> out;
    for (auto& p : in.run->written_files.snapshot())
      if (std::ranges::find(out, p) == out.end() && !dropped_drafts.contains(p)) out.push_back(p);
    return out;
  }
  std::string iter_prefix() const { return fmt::format("[agent_kernel] iter={}", iteration); }
};

uint32_t saturating_add(uint32_t a, uint32_t b) { return a > UINT32_MAX - b ? UINT32_MAX : a + b; }

void emit(KernelPorts&, KernelState& s, json event) {
  emit_operator_event(s.in.run->events.get(), std::move(event));
}

// The step boundary: while the broker asks the run to yield to a chat reply, wait (at most 120
// slices); the time waited is the run's pause, not time without progress.
asio::awaitable<void> yield_at_step_boundary(KernelPorts& ports, KernelState& s) {
  if (!ports.should_yield || !ports.should_yield()) co_return;
  log::out("[Broker] pausing this run at a step boundary - someone is waiting on a reply");
  const auto slice =
      std::chrono::milliseconds(env::clamped_int(*s.env, "SIVO_BROKER_PAUSE_SLICE_MS", 250, 1, 10000));
  const auto started = Clock::now();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool cleared = false;
  for (int i = 0; i < 120 && !s.in.run->is_cancelled(); ++i) {
    timer.expires_after(slice);
    co_await timer.async_wait(asio::use_awaitable);
    if (!ports.should_yield()) {
      cleared = true;
      break;
    }
  }
  log::out(cleared ? "[Broker] reply done - resuming the run"
                   : fmt::format("[Broker] resuming anyway after waiting {}s for the reply",
                                 std::chrono::duration_cast<std::chrono::seconds>(slice * 120).count()));
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  if (waited > 0) s.in.run->paused_ms.fetch_add(static_cast<uint64_t>(waited));
}

// The time the run waited for the person or a chat reply moves the no-progress clock on with it.
void absorb_pauses(KernelState& s) {
  const uint64_t paused = s.in.run->paused_ms.load();
  if (paused <= s.paused_seen_ms) return;
  s.last_progress_at += std::chrono::milliseconds(paused - s.paused_seen_ms);
  s.paused_seen_ms = paused;
}

// A reply that writes a step back checked ticks it; the panel's todos follow.
void tick_steps(KernelPorts& ports, KernelState& s, const json& content) {
  if (s.steps.empty()) return;
  std::string said;
  if (content.is_string()) {
    said = content.get<std::string>();
  } else if (content.is_array()) {
    for (const auto& block : content)
      if (block.is_object() && block.contains("text") && block["text"].is_string())
        said += (said.empty() ? "" : "\n") + block["text"].get<std::string>();
  }
  const uint32_t before = count_done_steps(s.steps);
  tick_steps_from_reply(s.steps, said);
  const uint32_t after = count_done_steps(s.steps);
  if (after == before) return;
  log::out(fmt::format("{} step list: {}/{} done", s.iter_prefix(), after, s.steps.size()));
  emit(ports, s, {{"type", "op_todo_update"}, {"todos", gates::serialize_todo_items(s.steps)}});
}

// An artifact-shaped goal that reached the kernel with no locked path is a routing defect: it is
// logged (at most once in SIVO_KERNEL_ROUTING_CHECK_WINDOW_SECS, 1801, per process) and the person is told
// the run locks onto the path the goal names.
void note_unlocked_artifact_goal(KernelPorts& ports, KernelState& s) {
  if (s.in.primary_artifact) return;
  if (s.model_goal.find(".html") == std::string::npos && s.model_goal.find(".htm ") == std::string::npos)
    return;
  static std::atomic<int64_t> last_fired{0};
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const int64_t last = last_fired.load();
  const int64_t window = env::clamped_int(*s.env, "SIVO_KERNEL_ROUTING_CHECK_WINDOW_SECS", 1801, 0, 86400);
  if (last != 0 && now - last < window) return;
  last_fired.store(now);
  std::string head = text::utf8_prefix_chars(s.model_goal, 100);
  std::ranges::replace(head, '\n', ' ');
  log::out(
      "[agent_kernel] SELF-DEFECT routing_anomaly: artifact-shaped goal entered with primary_artifact=None "
      "(goal head: " +
      head + ")");
  // The assistant remembers its own defect (with the goal's head only for the owner's goals,
  // whose memory it is), and later runs learn to hold on to the path the goal names.
  if (ports.store_learning_memory) {
    if (s.in.run->account_id == kOwnerAccountId)
      ports.store_learning_memory(
          "sivo", "situation",
          "SELF-DEFECT (routing_anomaly): my dispatcher sent an artifact build into the kernel WITHOUT "
          "locking "
          "the artifact path (goal: '" +
              head +
              "...'). Writes may land in a stale or wrong directory. My routing layer needs a code fix - "
              "mention this if asked about internal issues.");
    ports.store_learning_memory(
        "operator", "lessons",
        "ROUTING ANOMALY seen on a previous run: an artifact goal entered with no locked path. If your goal "
        "names an absolute artifact path, treat THAT exact path as the target of every read/edit; never "
        "invent or reuse another directory.");
  }
  emit(ports, s,
       {{"type", "op_thinking"},
        {"label",
         "routing defect: the dispatcher dropped the artifact path; locking onto the path named in the "
         "goal"}});
}

// The run's notes between turns: a blocker when the last issue changes (and "unblocked" once it
// clears), then where the run stands: the open steps, else the contract's first open item.
void keep_run_notes(KernelState& s) {
  if (!s.run_notes_file) return;
  const std::string issue(text::trim(s.last_issue.value_or("")));
  if (issue.empty() && s.recorded_blocker) {
    (void)append_run_note(*s.run_notes_file, "unblocked", *s.recorded_blocker);
    s.recorded_blocker.reset();
  } else if (!issue.empty() && s.recorded_blocker != issue) {
    if (!append_run_note(*s.run_notes_file, "blocked", issue))
      log::out(
          fmt::format("[agent_kernel] the run notes did not take the blocker on iteration {}; this run's "
                      "resume will be missing it",
                      s.iteration));
    s.recorded_blocker = issue;
  }
  std::string next = fmt::format("iteration {}", s.iteration);
  if (const std::string open = open_steps_text(s.steps); !open.empty()) {
    next += ": " + open;
  } else if (contract_ledger_active(s.ledger)) {
    if (const std::optional<CompletionBlocker> blocker = first_completion_blocker(s.ledger))
      next += ": " + blocker->name;
  }
  (void)append_run_note(*s.run_notes_file, "next", next);
}

// The durable checkpoint on the first turn and every third: what was made, the recent errors and
// actions, for a later run of the task to resume from.
void save_kernel_checkpoint(KernelPorts& ports, KernelState& s) {
  if (!ports.save_checkpoint || (s.iteration != 1 && s.iteration % 3 != 0)) return;
  const std::vector<std::string> files = s.touched_files();
  std::string notes = fmt::format("Kernel checkpoint before iteration {}; expanded_tools=0", s.iteration);
  if (!files.empty()) {
    std::string joined;
    for (const auto& f : files) joined += (joined.empty() ? "" : ", ") + f;
    notes +=
        "; Files already created or changed (do not recreate; verify and finish remaining work): " + joined;
  }
  // The system text speaks of errors in general; only what the run met counts.
  json met = json::array();
  for (const auto& m : s.transcript)
    if (m.value("role", "") != "system") met.push_back(m);
  const std::vector<std::string> errors = recent_error_lines(met);
  const size_t size = s.transcript.size();
  const std::vector<std::string> actions = recent_action_lines(s.transcript, size > 12 ? size - 12 : 0, size);
  std::string findings;
  auto listed = [](const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += (out.empty() ? "" : "\n- ") + l;
    return out;
  };
  if (!errors.empty()) findings += "Recent errors:\n- " + listed(errors) + "\n";
  if (!actions.empty()) findings += "Recent actions:\n- " + listed(actions);
  findings = text::trim(findings).empty() ? std::string("Tool-loop in progress; no notable errors recorded.")
                                          : text::utf8_prefix_chars(findings, 900);
  ports.save_checkpoint({.iteration = s.iteration,
                         .findings = std::move(findings),
                         .plan = kKernelCheckpointPlan,
                         .notes = std::move(notes)});
}

// The turn's head: a transcript grown past its budget is folded into one note (the goal, the
// recent tail and every call with its result stay), told once per run; the turn is traced.
void compact_turn_transcript(KernelPorts& ports, KernelState& s) {
  const uint32_t estimate = estimate_tokens_from_chars(transcript_json_chars(s.transcript));
  const std::vector<std::string> files = s.touched_files();
  const CompactionBudgetSource source =
      ports.compaction_source ? ports.compaction_source() : CompactionBudgetSource{};
  const CompactionResult compacted =
      maybe_compact_transcript(s.transcript, goal_pin(s.steps, s.model_goal), files, estimate,
                               source.lane_context_length, *s.env, source, s.in.run->last_compacted_chars);
  if (compacted.compacted) {
    log::out(fmt::format("{} context compacted -> {} messages", s.iter_prefix(), s.transcript.size()));
    if (!s.compaction_notice_shown) {
      s.compaction_notice_shown = true;
      const std::string written = files.empty() ? std::string()
                                  : files.size() == 1
                                      ? std::string(" and the 1 file written so far")
                                      : fmt::format(" and all {} files written so far", files.size());
      emit(ports, s,
           {{"type", "op_thinking"},
            {"label",
             fmt::format("long build: at step {} the earlier notes were folded into a summary to stay "
                         "fast; the goal, the recent work{} stay in view ({} messages kept)",
                         s.iteration, written, s.transcript.size())}});
    }
  }
  emit(ports, s,
       {{"type", "op_trace"},
        {"scope", "agent_kernel"},
        {"iter", s.iteration},
        {"history_messages", s.transcript.size()}});
}

// The end-of-run steps every recorded ending takes: the final label, the trajectory, the
// op_run_finished record, then the outcome.
KernelOutcome finish(KernelPorts& ports, KernelState& s, bool ok, std::string status, std::string text,
                     std::optional<std::string> last_failure,
                     std::optional<std::string> label = std::nullopt) {
  if (label) emit(ports, s, {{"type", "op_thinking"}, {"label", *label}});
  // The best-attempt copy lives only while the run does.
  discard_best_copy(s.attempts);
  // A cancelled run and a failed model call leave no trajectory: neither is an answer to learn from.
  if (status != "cancelled" && status != "error" && !s.transcript.empty())
    emit(ports, s,
         {{"type", "op_trajectory"},
          {"status", status},
          {"verified", status == "done" && !s.trajectory_unverified},
          {"messages", s.transcript}});
  KernelRunRecord record{.status = status,
                         .summary = text,
                         .turns = s.iteration,
                         .last_failure = std::move(last_failure),
                         .files_changed = s.touched_files(),
                         .contract = contract_ledger_summary(s.ledger)};
  // The record is stored with the run's session; the live channel has the run's own closing.
  if (ports.store_event) ports.store_event(run_finished_event(record, *s.env));
  // An ending leaves nothing to resume, except a cancel, a failed model call and a clean finish.
  if (ports.delete_resume_state && status != "cancelled" && status != "error" && !s.keep_resume_state)
    ports.delete_resume_state();
  log::out(fmt::format("{} END status={} turns={}", s.iter_prefix(), status, s.iteration));
  return KernelOutcome{.ok = ok,
                       .text = std::move(text),
                       .status = std::move(status),
                       .turns = s.iteration,
                       .touched_files = s.touched_files(),
                       .transcript = s.transcript,
                       .repairs = s.page_repairs};
}

// What the pre-screens did over the run, written before a stop's or a ship's closing. The kernel
// gives no steering or per-turn target-state hints, so those two counts are 0.
void log_helper_rollup(const KernelState& s) {
  log::out(fmt::format(
      "[agent_kernel] helper rollup: agentic=0 guide=0 guards(placeholder={} churn={} wrongrepo={} junk={})",
      s.placeholder_paths, s.churn.refused_rewrites, s.wrong_repo_redirects, s.single_file_refusals));
}

// A ship's verdict, kept for the run's closing steps: the status and closing text, and why it
// shipped ("finished" for the clean finish, "attempts-exhausted" once no attempt is left), what
// still failed, whether the best copy was put back, and whether it passed.
void publish_ship(KernelState& s, const std::string& status, const std::string& text, std::string_view cause,
                  const std::optional<std::string>& reason, bool reverted, bool done) {
  publish_ship_verdict(s.in.run.get(), KernelVerdict{.status = status,
                                                     .message = text,
                                                     .detail = {{"cause", cause},
                                                                {"reason", reason ? json(*reason) : json()},
                                                                {"reverted", reverted},
                                                                {"done", done}}});
}

KernelOutcome finish_cancelled(KernelPorts& ports, KernelState& s) {
  // A cancelled run is recorded too, so every ending leaves its op_run_finished event.
  return finish(ports, s, false, "cancelled", std::string(kBuildCancelled), s.last_issue);
}

std::optional<std::string> tool_name_of(const json& def) {
  std::string name = extract_tool_call_name(def);
  if (name.empty()) return std::nullopt;
  return name;
}

bool artifact_exists(const KernelState& s) {
  std::error_code ec;
  return s.in.primary_artifact && fs::is_regular_file(*s.in.primary_artifact, ec);
}

// The turn's tools: the kernel's definitions, without the reading and editing tools for a file
// known not to exist yet (SIVO_KERNEL_MUTATE_TOOLS_BY_FILE_STATE=1), without task_complete while a
// file is still owed, narrowed to the forced tool (with the writers, or with task_complete alone
// while the artifact is missing) for one turn, without the withheld tool, and down to the tools
// that produce something once the breakers have nudged three times or when the last turn only
// looked after a failed verification.
json shape_turn_tools(KernelState& s) {
  json tools = kernel_tool_definitions();
  for (const auto& found : s.searched_tools)
    if (std::ranges::none_of(tools,
                             [&](const json& def) { return tool_name_of(def) == tool_name_of(found); }))
      tools.push_back(found);
  json out = json::array();
  const std::optional<std::string> forced = std::exchange(s.forced_next_tool, std::nullopt);
  const std::optional<std::string> withheld = std::exchange(s.withheld_tool, std::nullopt);
  const bool prune_reads =
      s.env->get("SIVO_KERNEL_MUTATE_TOOLS_BY_FILE_STATE") == std::optional<std::string>("1") &&
      s.in.primary_artifact && !artifact_exists(s) &&
      gates::decide_target_state(s.model_goal, false, s.in.run->request_read()) ==
          gates::TargetState::fresh_create;
  bool forced_offered = false;
  for (const auto& def : tools)
    if (forced && tool_name_of(def) == forced) forced_offered = true;
  const bool artifact_missing = s.in.primary_artifact && !artifact_exists(s);
  bool withheld_removed = false;
  const bool looked_after_failure = s.last_issue.has_value() && s.perceive_streak != 0;
  const bool force_write = looked_after_failure || s.failures.stuck_nudges >= 3;
  // Reading stays while the artifact exists (or nothing was written yet), unless the model just
  // read twice in a row.
  const bool keep_read = (artifact_exists(s) || s.in.run->written_files.size() == 0) &&
                         (s.last_tool != std::optional<std::string>("read_file") || s.same_tool_streak < 2);
  if (looked_after_failure && s.failures.stuck_nudges < 3)
    log::out(s.iter_prefix() +
             " verification failed and the last turn only looked: write family only this turn");
  for (auto& def : tools) {
    const std::string name = tool_name_of(def).value_or("");
    if (prune_reads && (name == "read_file" || name == "str_replace")) continue;
    if (s.write_pending && name == "task_complete") continue;
    if (forced_offered && name != *forced) {
      if (*forced == "task_complete") continue;
      if (*forced == "write_file" && artifact_missing) {
        if (name != "task_complete") continue;
      } else if (name != "task_complete" && !is_write_family_tool(name)) {
        continue;
      }
    }
    if (withheld && name == *withheld) {
      withheld_removed = true;
      continue;
    }
    // Gated, the model only gets tools that produce something.
    static const std::set<std::string> kProducing = {
        "write_file",    "str_replace", "replace_lines", "insert_after_line", "delete_lines",
        "bash",          "run_command", "shell",         "copy_file",         "move_file",
        "task_complete", "web_search",  "web_fetch"};
    if (force_write && !kProducing.contains(name) && !s.readmitted_tools.contains(name) &&
        !(keep_read && (name == "read_file" || name == "list_files")))
      continue;
    out.push_back(std::move(def));
  }
  if (force_write)
    log::out(
        fmt::format("{} force-write tool-gating (stuck_nudges={}, keep_read={}): perceive/inspect tools "
                    "removed (write + web_search kept)",
                    s.iter_prefix(), s.failures.stuck_nudges, keep_read));
  if (forced_offered)
    log::out(fmt::format("{} steer ENFORCED: tool schema narrowed to {}{} for this turn", s.iter_prefix(),
                         *forced, *forced == "task_complete" ? " only" : " + write family"));
  if (withheld_removed)
    log::out(fmt::format("{} plateau: {} withheld this turn", s.iter_prefix(), *withheld));
  return out;
}

// One line per turn in prefix_trace.log: the size of the tools, of the request's head (its first
// two messages) and of every message, so a change of the cached prefix can be seen after the fact.
// Best effort: a folder or file that cannot be written changes nothing.
void trace_request_shape(const fs::path& folder, uint32_t iteration, const json& tools,
                         const json& transcript) {
  if (folder.empty()) return;
  std::error_code ec;
  fs::create_directories(folder, ec);
  std::string head;
  std::string sizes;
  for (size_t i = 0; i < transcript.size(); ++i) {
    const std::string compact = transcript[i].dump(-1, ' ', false, json::error_handler_t::replace);
    if (i < 2) head += (i == 0 ? "" : "|") + compact;
    sizes += fmt::format("{}{}:{:08}", i == 0 ? "" : " ", i, compact.size());
  }
  // Like every file of the data folder, readable by its owner only.
  const int fd =
      ::open((folder / "prefix_trace.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = fmt::format("iter={} tools={:016} head={:016} n={} | {}\n", iteration,
                                       tools.dump(-1, ' ', false, json::error_handler_t::replace).size(),
                                       head.size(), transcript.size(), sizes);
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

uint64_t artifact_bytes(const KernelState& s) {
  std::error_code ec;
  if (!s.in.primary_artifact) return 0;
  const auto size = fs::file_size(*s.in.primary_artifact, ec);
  return ec ? 0 : size;
}

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A check's verification level: a rise is the run's new best and makes the turn an improving one,
// and the artifact as it stands is kept as the best copy (the first check of a run always counts,
// so a run that never gets further still has its first checked state to fall back on).
void note_verification_level(KernelState& s, int32_t level) {
  if (level >= 2) {
    s.churn_turns = 0;
    s.verified_clean = true;
  }
  if (level <= s.best_verification_level) return;
  s.best_verification_level = level;
  s.turns_since_improvement = 0;
  s.improved_this_turn = true;
  if (!s.in.primary_artifact) return;
  const std::optional<std::string> text = read_text(*s.in.primary_artifact);
  if (!text) return;
  // A clean page is also the best attempt; a lower level only keeps the copy, while the attempts
  // rank by the problems their checks named.
  if (level >= 2)
    keep_if_best(s.attempts, {.content = *text, .failures = 0});
  else
    keep_improved_copy(s.attempts, *text);
}

void add_result(KernelState& s, const std::string& id, std::string_view text, bool is_error) {
  s.pending_tool_results.push_back(providers::make_tool_result_block(id, text, is_error));
}

// The last tidy-up before a ship: dead menu links of the written pages point at the pages the build
// wrote, and sibling drafts the primary page never mentions leave the changed files.
void finalize_links(KernelState& s) {
  const gates::SiteLinksOutcome links = gates::finalize_site_links(s.touched_files(), s.in.primary_artifact);
  if (links.links_pointed > 0)
    log::out(
        fmt::format("[agent_kernel] finalize: pointed {} dead menu link(s) at the pages this build wrote",
                    links.links_pointed));
  if (links.dropped_drafts.empty()) return;
  s.dropped_drafts.insert(links.dropped_drafts.begin(), links.dropped_drafts.end());
  log::out(fmt::format(
      "[agent_kernel] finalize: dropped {} orphaned sibling HTML draft(s); primary leads files_changed",
      links.dropped_drafts.size()));
}

// The ladder's top: surviving the rewrite rung starts a fresh attempt while one remains, and an
// exhausted ladder ships the best attempt; both are taken up once the turn has closed. False below
// the top.
bool take_ladder_top(KernelState& s, const PlateauStep& step) {
  const bool top = step.outcome == PlateauStep::Outcome::exhausted ||
                   (step.outcome == PlateauStep::Outcome::advanced && step.rung == 3);
  if (top && attempts_remain(s.attempts)) {
    s.fresh_attempt_brief = std::string(kFreshAttemptBrief);
    return true;
  }
  if (step.outcome != PlateauStep::Outcome::exhausted) return false;
  s.ship_best = true;
  return true;
}

// The ladder's lookup rung asks the domain oracle once the turn has closed.
void note_oracle_rung(KernelState& s, const PlateauStep& step) {
  if (step.outcome == PlateauStep::Outcome::advanced && step.rung == 1 && s.plateau.signature)
    s.oracle_due = true;
}

// A failed completion check climbs the failure-signature ladder: the checked state is kept when it
// is the best so far, the ladder's brief waits for the turn's close, and surviving the top rung
// starts a fresh attempt while one remains, else ships the best attempt.
void climb_plateau_ladder(KernelPorts& ports, KernelState& s, const std::string& page_text, size_t failures,
                          const std::string& defects) {
  keep_if_best(s.attempts, {.content = page_text, .failures = failures, .failure = defects});
  const bool touched = plateau_region_touched(s.text_at_last_check, page_text, s.plateau);
  s.text_at_last_check = page_text;
  PlateauStep step = step_plateau_ladder(
      s.plateau, observe_plateau_failure(s.in.primary_artifact->string(), page_text, defects, defects),
      touched);
  if (take_ladder_top(s, step)) return;
  note_oracle_rung(s, step);
  log::out(fmt::format("{} plateau_v2 signature={} rung={} touched_region={}", s.iter_prefix(),
                       s.plateau.signature.value_or("<none>"), plateau_rung_name(s.plateau.rung), touched));
  emit(ports, s,
       {{"type", "op_thinking"},
        {"label", step.outcome == PlateauStep::Outcome::advanced
                      ? "That fix did not clear it - trying a stronger approach."
                      : "This step keeps failing the same way - switching to a different repair strategy."},
        {"trace_detail", "Plateau V2: " + std::string(plateau_rung_name(s.plateau.rung)) +
                             " repair required for the stable failure signature."}});
  if (step.brief) s.pending_briefs.push_back(*step.brief);
}

// A fresh attempt: the artifact goes back to its pre-run state, the conversation restarts with the
// brief, and the attempt's own counts, streaks and found tools are forgotten.
void start_fresh_attempt(KernelState& s, const std::string& brief) {
  s.transcript = begin_fresh_attempt(s.attempts, s.system_text, s.model_goal, brief);
  reset_plateau_state(s.plateau);
  s.text_at_last_check.reset();
  s.failures = FailureStreak{};
  s.churn = WriteChurn{};
  s.last_issue.reset();
  s.completion_page_check_failures = 0;
  s.last_completion_page_failure.reset();
  s.write_pending = false;
  s.repeat_streak = s.perceive_streak = s.no_progress_turns = 0;
  s.clean_finish_nudges = 0;
  s.turns_since_improvement = 0;
  s.churn_turns = 0;
  s.verified_clean = false;
  s.failed_verifications = s.same_error_streak = 0;
  s.last_failure_class.reset();
  s.action_fingerprint.reset();
  s.searched_tools.clear();
}

// Taken up after the turn closed: the ladder's briefs join the transcript; a fresh attempt
// replaces it; a ship of the best attempt, with no attempt left, gives a game page one last
// play-test at the ship gate: it ships "done" only when the game is seen to play, else "partial",
// naming what still fails.
asio::awaitable<std::optional<KernelOutcome>> after_turn_ladder(KernelPorts& ports, KernelState& s) {
  for (auto& brief : std::exchange(s.pending_briefs, {}))
    s.transcript.push_back({{"role", "user"}, {"content", std::move(brief)}});
  if (s.ship_best) {
    const std::string failure = restore_best_attempt(s.attempts, s.iteration, s.last_issue.value_or(""));
    finalize_links(s);
    ShipGatePorts gate_ports = ports.ship_checks;
    gate_ports.request_makes_game = request_makes_game(s.model_goal, s.in.run->request_read());
    auto gating = run_ship_gate(gate_ports, s.in.primary_artifact, false);
    const gates::ShipGateOutcome gate = co_await std::move(gating);
    const bool played = gate.status == "done";
    const std::string text = best_attempt_closing(s.iteration, failure, played, gate.reason);
    log::out(fmt::format("{} PLATEAU_V2 full ladder survived with attempts exhausted -> ship {}",
                         s.iter_prefix(), gate.status));
    publish_ship(s, gate.status, text, "attempts-exhausted", played ? std::nullopt : std::optional(failure),
                 false, false);
    if (played) co_return finish(ports, s, true, "done", text, std::nullopt, "✓ " + text);
    co_return finish(ports, s, true, "partial", text, failure, "⚠ " + text);
  }
  if (auto brief = std::exchange(s.fresh_attempt_brief, std::nullopt)) {
    start_fresh_attempt(s, *brief);
    log::out(fmt::format("{} PLATEAU_V2 fresh best-of-N -> attempt {}/{}", s.iter_prefix(),
                         s.attempts.attempt_number, s.attempts.best_of_n));
    emit(
        ports, s,
        {{"type", "op_thinking"},
         {"label", fmt::format("Starting a fresh attempt ({}/{}) with a clean slate.",
                               s.attempts.attempt_number, s.attempts.best_of_n)},
         {"trace_detail", "Plateau V2: fresh best-of-N attempt; same signature survived the rewrite rung."}});
  }
  co_return std::nullopt;
}

// The test-first gate (SIVO_TEST_FIRST=1, a page, a small model): the derived properties join the
// goal and the page check's request, and are written to the page's acceptance manifest. Every
// failure here leaves the run going without a contract.
asio::awaitable<void> derive_acceptance_contract(KernelPorts& ports, KernelState& s) {
  if (!s.limits.test_first || !s.in.primary_artifact || !model_is_small_by_name(s.in.model)) co_return;
  const std::string ext = text::ascii_lower(s.in.primary_artifact->extension().string());
  if (ext != ".html" && ext != ".htm") co_return;
  emit(ports, s,
       {{"type", "op_thinking"},
        {"label", "Test-first gate: deriving concrete checkable acceptance properties from the task…"}});
  // A named local, as for the page check's request.
  const json body = acceptance_request_body(s.in.model, s.model_goal, s.in.primary_artifact);
  Result<json> reply = co_await ports.call_model(body);
  if (!reply) {
    log::out("[test_first] derive model call failed (non-blocking): " + reply.error().message);
    co_return;
  }
  s.acceptance_properties = parse_acceptance_properties(*reply);
  if (s.acceptance_properties.empty()) {
    log::out("[test_first] derive produced no usable properties (non-blocking)");
    co_return;
  }
  emit(ports, s, {{"type", "op_thinking"}, {"label", acceptance_contract_label(s.acceptance_properties)}});
  log::out(fmt::format("[test_first] derived {} acceptance properties", s.acceptance_properties.size()));
  s.transcript[1]["content"] =
      s.transcript[1]["content"].get<std::string>() + acceptance_contract_text(s.acceptance_properties);
  const std::optional<fs::path> manifest = acceptance_manifest_path(*s.in.primary_artifact);
  if (manifest && write_acceptance_manifest(*manifest, s.model_goal, s.acceptance_properties)) {
    log::out(fmt::format("[agent_kernel] wrote test-first acceptance manifest: {} ({} properties)",
                         manifest->string(), s.acceptance_properties.size()));
    const auto known = s.in.run->written_files.snapshot();
    if (std::ranges::find(known, manifest->string()) == known.end())
      s.in.run->written_files.add(manifest->string());
  }
}

// A stalled page that passed its check and carries its own behaviour hooks is also driven through
// them by the behaviour verifier: a failure there fails the page, and a verifier that could not run
// leaves it unchecked, never clean. (A game that the page build plays after the kernel is driven
// by those rounds; any other game is driven when completion is claimed.)
asio::awaitable<PageCheckVerdict> with_behaviour_check(KernelPorts& ports, KernelState& s,
                                                       const std::optional<std::string>& text,
                                                       PageCheckVerdict verdict) {
  if (verdict.outcome != PageCheckVerdict::Outcome::passed || !ports.check_behaviour || !text)
    co_return verdict;
  const bool hooks = text->find("__sivoSelfTest") != std::string::npos ||
                     text->find("__sivoState") != std::string::npos ||
                     text->find("__sivoActions") != std::string::npos;
  if (!hooks) co_return verdict;
  const bool is_game = request_makes_game(s.model_goal, s.in.run->request_read());
  auto checking = ports.check_behaviour(*s.in.primary_artifact, is_game);
  PageCheckVerdict behaviour = co_await std::move(checking);
  if (behaviour.outcome == PageCheckVerdict::Outcome::failed) {
    emit(ports, s,
         {{"type", "op_thinking"},
          {"label",
           "Behavior/play verification FAILED - the artifact renders but does not actually work; not done "
           "until fixed."}});
  } else if (behaviour.outcome == PageCheckVerdict::Outcome::not_run) {
    emit(ports, s,
         {{"type", "op_thinking"},
          {"label",
           "Behavior verifier could not run (infra) after retries - treating as UNVERIFIED, not a pass; will "
           "not ship as done."}});
  }
  co_return behaviour;
}

// A failing in-page self-test is audited before the model hears of it: an independent model call
// recomputes the expected value from the request and a reference found on the web, and its verdict
// is advice appended to the feedback. Nothing without the switch, a self-test failure and the page.
asio::awaitable<std::optional<std::string>> run_domain_oracle(KernelPorts& ports, KernelState& s,
                                                              const std::string& failure) {
  if (!domain_oracle_enabled(*s.env) || failure.find("self_test_failed") == std::string::npos ||
      !s.in.primary_artifact || !ports.execute_tool)
    co_return std::nullopt;
  const std::optional<std::string> page = read_text(*s.in.primary_artifact);
  if (!page) co_return std::nullopt;
  const std::string query = oracle_query(s.in.raw_goal, failure);
  emit(ports, s, {{"type", "op_thinking"}, {"label", "Self-test oracle sanity-check: " + query}});
  auto searching =
      ports.execute_tool(child_context(s.in.run), "web_search", {{"query", query}, {"limit", 3}});
  const std::string results = co_await std::move(searching);
  std::string fetched;
  if (const std::optional<std::string> url = first_result_url(results)) {
    auto fetching = ports.execute_tool(child_context(s.in.run), "web_fetch", {{"url", *url}});
    fetched = co_await std::move(fetching);
  }
  const json body = oracle_request_body({.model = s.in.model,
                                         .request = s.in.raw_goal,
                                         .artifact = s.in.primary_artifact->string(),
                                         .failure = failure,
                                         .excerpt = self_test_excerpt(*page),
                                         .search_results = results,
                                         .fetched = fetched,
                                         .fence_nonce = s.fence_nonce});
  Result<json> reply = co_await ports.call_model(body);
  if (!reply) {
    log::out("[agent_kernel] self-test oracle audit: model call failed: " + reply.error().message);
    co_return std::nullopt;
  }
  co_return oracle_feedback(*reply);
}

// A check that could not run at completion refuses twice; the third claim is accepted as
// unchecked and the run ends partial.
bool refuse_unchecked(KernelState& s, const ReplyToolCall& call, const std::string& reason,
                      std::string_view answer) {
  ++s.unchecked_refusals;
  log::out(
      fmt::format("{} page check could not run ({}): {}", s.iter_prefix(), s.unchecked_refusals, reason));
  s.last_issue = "the page check could not run: " + reason;
  if (s.unchecked_refusals > 2) {
    s.accepted_unchecked = true;
    return true;
  }
  add_result(s, call.id, std::string(answer), true);
  return false;
}

// A game, or a page with its own behaviour hooks, is tried at completion by the behaviour
// verifier rather than looked at by the page check: passed, refused with what failed when its
// controls were tried, or refused as unverified. (Its verdict is kept for the unchanged page, so
// the page build's play rounds after the kernel do not drive it again.)
asio::awaitable<bool> completion_behaviour_check(KernelPorts& ports, KernelState& s,
                                                 const ReplyToolCall& call, const fs::path& page,
                                                 bool is_game) {
  auto checking = ports.check_behaviour(page, is_game);
  const PageCheckVerdict verdict = co_await std::move(checking);
  if (verdict.outcome == PageCheckVerdict::Outcome::passed) {
    note_verification_level(s, 2);
    co_return true;
  }
  if (verdict.outcome == PageCheckVerdict::Outcome::failed) {
    std::string failure;
    for (const auto& e : verdict.errors) failure += (failure.empty() ? "" : "; ") + e;
    if (failure.empty()) failure = verdict.reason.empty() ? "the behaviour check failed" : verdict.reason;
    s.last_issue = failure;
    // As with the page check, the same failure a fourth time in the run is let through with its
    // caveat rather than refused without end: the ship gate's behaviour verdict still names it.
    s.completion_behaviour_failures = saturating_add(s.completion_behaviour_failures, 1);
    const bool repeated = s.last_completion_behaviour_failure == failure;
    s.last_completion_behaviour_failure = failure;
    if (repeated && s.completion_behaviour_failures >= 4) {
      s.accepted_with_defects = true;
      log::out(fmt::format(
          "[Operator] behaviour verifier reported the same problem {} times: accepting with the caveat - {}",
          s.completion_behaviour_failures, failure));
      co_return true;
    }
    add_result(
        s, call.id,
        "NOT DONE YET - I opened the page and tried its controls: " + failure +
            ". Fix that one thing in the page (do not add self-test or verification code - the page is "
            "verified from the outside), then call task_complete again.",
        true);
    co_return false;
  }
  co_return refuse_unchecked(
      s, call, verdict.reason,
      "NOT DONE YET - the behavior verifier could not run (transient infra) so the self-test is UNVERIFIED; "
      "it "
      "will be retried automatically. Keep the artifact correct and call task_complete again.");
}

// The page check at completion: passed, refused with the defects, or refused as unchecked.
asio::awaitable<bool> completion_page_check(KernelPorts& ports, KernelState& s, const ReplyToolCall& call) {
  const fs::path page = *s.in.primary_artifact;
  const std::optional<std::string> text = read_text(page);
  if (!text || text::trim(*text).empty()) co_return true;
  const bool is_game =
      request_makes_game(s.model_goal, s.in.run->request_read()) || gates::is_keyboard_realtime_game(*text);
  const bool hooks = text->find("__sivoSelfTest") != std::string::npos ||
                     text->find("__sivoState") != std::string::npos ||
                     text->find("__sivoActions") != std::string::npos;
  // A page the page build goes on to play and repair is its game by the build's own reading of the
  // request, even where the kernel's reading of the page alone finds no game (its hooks then come
  // from the kernel's own rewiring): the build's play and repairs judge it, not this claim.
  if ((is_game || hooks) && !ports.game_played_after && ports.check_behaviour) {
    auto checking = completion_behaviour_check(ports, s, call, page, is_game);
    co_return co_await std::move(checking);
  }
  PageCheckVerdict verdict;
  if (ports.check_page) {
    // With a test-first contract the page is checked against the same properties (the request is
    // a named local: a temporary inside the awaited call is not kept safely across the suspension).
    const std::string request = s.acceptance_properties.empty()
                                    ? s.model_goal
                                    : s.model_goal + acceptance_contract_text(s.acceptance_properties);
    verdict = co_await ports.check_page(page, request);
  } else {
    verdict.reason = "no page checker is installed";
  }
  // The browser check is part of the run's record, whatever it found.
  {
    std::string defects;
    for (const auto& e : verdict.errors) defects += (defects.empty() ? "" : "; ") + e;
    const bool passed = verdict.outcome == PageCheckVerdict::Outcome::passed;
    const bool failed = verdict.outcome == PageCheckVerdict::Outcome::failed;
    const std::string seen =
        passed   ? "Browser check of " + page.filename().string() + ": passed"
        : failed ? "Browser check of " + page.filename().string() +
                       " FAILED: " + (defects.empty() ? std::string("the page check failed") : defects)
                 : "Browser check of " + page.filename().string() + " could not run: " + verdict.reason;
    emit(ports, s,
         {{"type", "tool_result"},
          {"tool", "perceive_artifact"},
          {"scope", "agent_kernel"},
          {"execution_outcome", passed   ? "success"
                                : failed ? "failure"
                                         : "not_run"},
          {"result", tools::format_tool_result_for_model(providers::truncate_feedback_middle(seen, 1200))}});
  }
  if (verdict.outcome == PageCheckVerdict::Outcome::passed) {
    note_verification_level(s, 2);
    co_return true;
  }
  if (verdict.outcome == PageCheckVerdict::Outcome::failed) {
    std::string defects;
    for (const auto& e : verdict.errors) defects += (defects.empty() ? "" : "; ") + e;
    if (defects.empty()) defects = "the page check failed";
    s.completion_page_check_failures = std::min(s.completion_page_check_failures + 1, UINT32_MAX - 1);
    const bool repeated = s.last_completion_page_failure == defects;
    s.last_completion_page_failure = defects;
    s.last_issue = defects;
    auto auditing = run_domain_oracle(ports, s, defects);
    const std::string audit = (co_await std::move(auditing)).value_or("");
    if (s.limits.plateau_v2) {
      climb_plateau_ladder(ports, s, *text, verdict.errors.size(), defects);
      if (s.ship_best) {
        add_result(s, call.id, "NOT DONE YET - " + defects + "\n\nNo attempt is left: shipping the best one.",
                   true);
        co_return false;
      }
      add_result(
          s, call.id,
          "NOT DONE YET - " + defects +
              "\n\nFix those in the page itself with write_file/str_replace (do not add self-test or "
              "verification code - the page is checked from the outside), then call task_complete again." +
              audit,
          true);
      co_return false;
    }
    if (repeated && s.completion_page_check_failures >= 4) {
      s.accepted_with_defects = true;
      log::out(fmt::format(
          "[Operator] page check reported the same problem {} times: accepting with the caveat - {}",
          s.completion_page_check_failures, defects));
      co_return true;
    }
    add_result(
        s, call.id,
        "NOT DONE YET - " + defects +
            "\n\nFix those in the page itself with write_file/str_replace (do not add self-test or "
            "verification code - the page is checked from the outside), then call task_complete again." +
            audit,
        true);
    co_return false;
  }
  co_return refuse_unchecked(
      s, call, verdict.reason,
      "NOT DONE YET - my page check could not run just now, so the finished page is UNCHECKED rather than "
      "clean; it will be retried automatically. Keep the page correct and call task_complete again.");
}

// The files the run wrote must parse before the finished work is looked at: the first failure
// refuses the claim. Python files are left to the code verification after the page check.
asio::awaitable<bool> written_sources_parse(KernelPorts& ports, KernelState& s, const ReplyToolCall& call) {
  if (!ports.parse_written_sources) co_return true;
  std::vector<fs::path> files;
  for (const auto& path : s.touched_files())
    if (!text::ascii_lower(path).ends_with(".py")) files.emplace_back(path);
  if (files.empty()) co_return true;
  const checks::SourceParseVerdict verdict = co_await ports.parse_written_sources(std::move(files));
  log::out(
      fmt::format("{} source gate: {}", s.iter_prefix(), checks::describe_source_parse_verdict(verdict)));
  const auto* failed = std::get_if<checks::DoesNotParse>(&verdict);
  if (failed == nullptr) co_return true;
  s.last_issue = failed->first;
  add_result(s, call.id, "NOT DONE YET: " + failed->first + ". Fix it, then call task_complete again.", true);
  co_return false;
}

// The code the run wrote, checked at completion: false when the claim is refused. A verdict made
// since the last successful write, over files that have not changed since, is reused.
asio::awaitable<bool> verify_completion_code(KernelPorts& ports, KernelState& s, const ReplyToolCall& call) {
  const std::vector<std::string> files = completion_code_files(s.touched_files());
  if (files.empty()) co_return true;
  const std::string stamp = code_files_stamp(files);
  if (!s.code_verify_result || s.code_verify_result->at_mutation != s.successful_mutations ||
      s.code_verify_result->stamp != stamp) {
    const CompletionCodeCheck check = choose_completion_code_check(files);
    CodeVerifyVerdict verdict{.at_mutation = s.successful_mutations, .stamp = stamp, .passed = true};
    if (check.python) {
      const std::optional<std::string> expected = gates::extract_expected_output_phrases(s.model_goal);
      // What the request says is printed is the output of the program it names: a module of the
      // run the request does not name prints nothing of its own and is only compiled. A request
      // that names none of them has each one run.
      const std::string goal = text::ascii_lower(s.model_goal);
      auto named = [&goal](const std::string& file) {
        return goal.find(text::ascii_lower(fs::path(file).filename().string())) != std::string::npos;
      };
      const bool any_named = std::ranges::any_of(check.python_files, named);
      for (const auto& file : check.python_files) {
        // Not a conditional expression: GCC destroys a co_await operand of one twice.
        std::string report = "ERROR: could not run py_compile: no compile check here";
        if (ports.compile_python) report = co_await ports.compile_python(fs::path(file));
        if (!py_compile_passed(report)) verdict.passed = false;
        verdict.output += py_compile_log_line(file, report);
        // A file that compiles is run when the request says what it prints; a run that did not
        // finish is not held against it.
        if (!verdict.passed || !expected || !ports.run_python_file || (any_named && !named(file))) continue;
        auto running =
            ports.run_python_file(fs::path(file), gates::extract_run_arguments_for_file(s.model_goal, file));
        const std::optional<std::string> printed = co_await std::move(running);
        if (!printed) continue;
        const OutputAssertion assertion = assert_program_output(file, *expected, *printed);
        if (assertion.passed)
          log::out("[agent_kernel] 452-lite output assertion PASSED (" + quoted_phrase(*expected) +
                   " in stdout)");
        verdict.passed = assertion.passed;
        verdict.output += assertion.line;
      }
    } else if (ports.code_task_harness) {
      std::tie(verdict.passed, verdict.output) = co_await ports.code_task_harness(check.harness_folder);
    } else {
      verdict.passed = false;
      verdict.output =
          "[infra-unavailable] this node has no code-task harness for " + check.harness_folder.string();
    }
    log::out(fmt::format("{} code-verify at task_complete: passed={} files={}", s.iter_prefix(),
                         verdict.passed, files.size()));
    s.code_verify_result = std::move(verdict);
  }
  const auto failure = code_verify_failure(*s.code_verify_result);
  if (!failure) co_return true;
  s.last_issue = *failure;
  add_result(s, call.id, code_verify_refusal_text(*failure), true);
  co_return false;
}

// The files the request asks for: the claim passes as soon as one of them exists as written, in the
// primary artifact's output folder or in the target folder (a request that names none passes; the
// finished-artifact gate still wants the artifact itself). The reason names every requested file.
std::optional<std::string> requested_outputs_missing(const KernelState& s) {
  const std::vector<std::string> files = requested_files_excluding_libraries(s.model_goal);
  if (files.empty()) return std::nullopt;
  const std::optional<std::string> folder = primary_output_folder(
      s.in.primary_artifact ? std::optional<std::string>(s.in.primary_artifact->string()) : std::nullopt);
  std::string names;
  for (const auto& file : files) {
    const fs::path path(file);
    const fs::path name = path.has_filename() ? path.filename() : path;
    std::error_code ec;
    // A relative name is not looked up in the node's own working folder.
    if ((path.is_absolute() && fs::exists(path, ec)) ||
        (folder && fs::exists(fs::path(*folder) / name, ec)) ||
        (s.target_folder && fs::exists(*s.target_folder / name, ec)))
      return std::nullopt;
    names += (names.empty() ? "" : ", ") + name.string();
  }
  return "the requested output file(s) do not exist yet: " + names +
         ". Write the actual implementation to the exact path with write_file (do NOT edit the supplied test "
         "file), run any provided tests, and only then call task_complete";
}

// The finished-artifact battery before the page's own check: the artifact exists, renders and
// works (a keyboard game plays), a file that is no page passes its code check and prints what the
// request says, and a backend beside it boots and answers. False when the claim is refused.
asio::awaitable<bool> finished_artifact_gate(KernelPorts& ports, KernelState& s, const ReplyToolCall& call) {
  gates::TargetArtifactChecks checks{.render = ports.render_page,
                                     .playability = ports.play_page,
                                     .behaviour = ports.behaviour_page,
                                     .code_check = ports.code_check_file,
                                     .run_script = ports.run_script,
                                     .backend_run_check = ports.backend_run_check,
                                     .repeats = &s.in.run->repeat_counts};
  // The request and the target are named locals: a temporary inside the awaited call is not kept
  // safely across the suspension.
  const std::string request = s.in.raw_goal;
  const std::optional<fs::path> target = s.in.primary_artifact;
  std::optional<std::string> failure = co_await gates::check_target_artifact(checks, target, request);
  if (!failure) co_return true;
  if (s.in.primary_artifact && !artifact_exists(s)) s.write_pending = true;
  log::out(fmt::format("{} finished-artifact gate refused: {}", s.iter_prefix(),
                       text::utf8_prefix_chars(*failure, 300)));
  s.last_issue = *failure;
  add_result(s, call.id, "NOT DONE YET: " + *failure + ". Fix it, then call task_complete again.", true);
  co_return false;
}

// The project's tests through the run's own bash tool (its screens, its sandbox), in the project's
// folder, under the limit.
asio::awaitable<branches::ProjectTestRun> run_project_tests_now(KernelPorts& ports, KernelState& s,
                                                                std::chrono::seconds limit) {
  branches::BashRunner bash = [&ports, &s](std::string command, fs::path folder,
                                           std::chrono::seconds bound) -> asio::awaitable<std::string> {
    json args = {{"command", "cd " + shell_single_quote(folder.string()) + " && " + command},
                 {"timeout_sec", bound.count()}};
    auto running = ports.execute_tool(child_context(s.in.run), "bash", std::move(args));
    std::string result = co_await std::move(running);
    co_return result;
  };
  auto testing = branches::run_project_tests(*s.tests.plan, limit, std::move(bash));
  branches::ProjectTestRun run = co_await std::move(testing);
  co_return run;
}

// Looks for how the project near the paths tests itself, once per run.
void prepare_project_tests(KernelState& s, const std::vector<std::string>& paths) {
  s.tests.prepared = true;
  for (const auto& path : paths) {
    s.tests.plan =
        branches::discover_project_tests(fs::path(path), branches::collect_file_extensions({path}));
    if (s.tests.plan) break;
  }
  if (!s.tests.plan)
    log::out("[project_tests] no test setup found near " + (paths.empty() ? std::string() : paths.front()) +
             " - nothing to run");
  else
    log::out(fmt::format("[project_tests] this project tests itself with {} in {} (found from {})",
                         s.tests.plan->display, s.tests.plan->project_dir.string(), paths.front()));
}

// The before-picture, before the run's first write: kept when the tests passed or failed on their
// own assertions; any other outcome switches the gate off for the run.
asio::awaitable<void> take_tests_before_picture(KernelPorts& ports, KernelState& s, const ToolCall& call) {
  if (s.tests.prepared || !is_write_family_tool(call.name) || !ports.execute_tool) co_return;
  std::string changed;
  for (const char* key : {"path", "file_path", "file"})
    if (changed.empty() && call.args.contains(key) && call.args[key].is_string()) changed = call.args[key];
  if (changed.empty()) co_return;
  prepare_project_tests(s, {changed});
  if (!s.tests.plan) co_return;
  emit(ports, s,
       {{"type", "op_thinking"},
        {"label", "the project tests itself with `" + s.tests.plan->display +
                      "`; running that first to record what was already failing"}});
  branches::ProjectTestRun before = co_await run_project_tests_now(ports, s, std::chrono::seconds(240));
  log::out(fmt::format("[project_tests] baseline command={} outcome={} failing={} counts={}", before.display,
                       branches::test_verdict_name(before.verdict), before.failing_tests.size(),
                       before.counted
                           ? fmt::format("Some({} passed, {} failed)", before.passed, before.failed)
                           : std::string("None")));
  emit(ports, s, {{"type", "op_thinking"}, {"label", branches::describe_tests_before_picture(before)}});
  if (before.verdict == branches::TestVerdict::passed || before.verdict == branches::TestVerdict::failed)
    s.tests.baseline = std::move(before);
  else
    s.tests.plan.reset();
}

// Once per run, a change of eight lines or more to the project's sources that came with no test of
// its own is asked for one (the size measured with git in the run's sandbox; a change that cannot
// be measured is asked too).
asio::awaitable<bool> ask_once_for_a_test(KernelPorts& ports, KernelState& s, const ReplyToolCall& call) {
  if (s.tests.test_request_considered || !s.tests.plan) co_return true;
  s.tests.test_request_considered = true;
  const std::vector<std::string> candidates = test_request_candidates(*s.tests.plan, s.touched_files());
  if (candidates.empty() || std::ranges::any_of(candidates, [&](const std::string& c) {
        return counts_as_test(s.tests.plan->kind, c);
      }))
    co_return true;
  std::string command =
      "git -C " + shell_single_quote(s.tests.plan->project_dir.string()) + " diff --numstat --";
  for (const auto& c : candidates) command += " " + shell_single_quote(c);
  json args = {{"command", command}, {"timeout_sec", 20}};
  auto counting = ports.execute_tool(child_context(s.in.run), "bash", std::move(args));
  const std::string result = co_await std::move(counting);
  const bool usable = branches::shell_exit_code(result) == 0;
  const std::optional<uint64_t> lines = added_lines(branches::shell_output(result), usable, candidates);
  if (lines && *lines < 8) co_return true;
  log::out(s.iter_prefix() + " asked once for a test to go with this change");
  emit(ports, s,
       {{"type", "op_thinking"},
        {"label", "This change came with no test of its own, and this project has a place for one."}});
  const std::string request = test_request_text(*s.tests.plan, candidates);
  s.last_issue = request;
  add_result(s, call.id, request, true);
  co_return false;
}

// The after-run at a claim of completion: false when a test the run broke refuses it. The same
// broken tests a fourth time end the repair turns (the run then reports a failed verification).
asio::awaitable<bool> project_tests_after_run(KernelPorts& ports, KernelState& s, const ReplyToolCall& call) {
  const std::vector<std::string> touched = s.touched_files();
  if (touched.empty() || !ports.execute_tool || s.tests.gave_up) co_return true;
  if (!s.tests.prepared) prepare_project_tests(s, touched);
  if (!s.tests.plan) co_return true;
  if (!s.tests.after_run_done || s.tests.mutations_at_after_run != s.successful_mutations) {
    emit(ports, s,
         {{"type", "op_thinking"},
          {"label", "running the project's tests before this can finish: `" + s.tests.plan->display + "`"}});
    const branches::ProjectTestRun after =
        co_await run_project_tests_now(ports, s, std::chrono::seconds(420));
    TestsVerdict verdict = judge_after_run(s.tests.baseline, after);
    log::out(fmt::format("[project_tests] iter={} after command={} outcome={} failing={} blocks={}",
                         s.iteration, after.display, branches::test_verdict_name(after.verdict),
                         after.failing_tests.size(), verdict.blocks()));
    emit(ports, s, {{"type", "op_thinking"}, {"label", describe_tests_verdict(verdict)}});
    s.tests.after_run_done = true;
    s.tests.mutations_at_after_run = s.successful_mutations;
    s.tests.verdict = std::move(verdict);
  }
  const TestsVerdict& verdict = *s.tests.verdict;
  if (!verdict.blocks()) {
    auto asking = ask_once_for_a_test(ports, s, call);
    const bool passes = co_await std::move(asking);
    co_return passes;
  }
  std::string signature = verdict.command + "|";
  for (size_t i = 0; i < verdict.new_failing.size(); ++i)
    signature += (i ? "," : "") + verdict.new_failing[i];
  s.tests.regression_count =
      s.tests.regression_count == UINT32_MAX ? UINT32_MAX : s.tests.regression_count + 1;
  if (signature == s.tests.regression_signature && s.tests.regression_count >= 4) {
    s.tests.gave_up = true;
    log::out(
        fmt::format("[project_tests] iter={} the same tests failed {} times: no more repair turns, reporting "
                    "a failed verification",
                    s.iteration, s.tests.regression_count));
    auto asking = ask_once_for_a_test(ports, s, call);
    const bool passes = co_await std::move(asking);
    co_return passes;
  }
  s.tests.regression_signature = std::move(signature);
  const std::string refusal = regression_refusal(verdict);
  s.last_issue = refusal;
  add_result(s, call.id, refusal, true);
  co_return false;
}

// The finished page driven against the test-first acceptance properties, when the run derived
// them: a failure refuses the claim, unless the same failure comes back from the fourth on, which
// is accepted with it as a caveat; a verifier that cannot run is noted and never refuses. False
// when the claim was refused.
asio::awaitable<bool> test_first_acceptance(KernelPorts& ports, KernelState& s, const ReplyToolCall& call,
                                            std::string& note) {
  std::error_code ec;
  if (s.acceptance_properties.empty() || !s.in.primary_artifact ||
      !fs::is_regular_file(*s.in.primary_artifact, ec))
    co_return true;
  const size_t count = s.acceptance_properties.size();
  const RequestRead read = s.in.run->request_read();
  AcceptanceDrive drive{.page = *s.in.primary_artifact,
                        .page_text = read_text(*s.in.primary_artifact).value_or(""),
                        .request = s.model_goal,
                        .manifest = acceptance_verifier_manifest(s.acceptance_properties),
                        .expects_interaction = read.interactive == Tristate::yes,
                        .is_game = request_makes_game(s.model_goal, read),
                        .prior_failure = s.last_test_first_failure.value_or(""),
                        .attempt = static_cast<uint8_t>(std::min<uint32_t>(s.test_first_failures, 254) + 1)};
  emit(
      ports, s,
      {{"type", "op_thinking"},
       {"label", fmt::format("Test-first acceptance gate: driving the page against {} checkable propert{}...",
                             count, property_suffix(count))}});
  AcceptanceVerdict verdict{.text = "no browser verifier on this node"};
  if (ports.run_acceptance_verifier) {
    auto driving = ports.run_acceptance_verifier(std::move(drive));
    verdict = co_await std::move(driving);
  }
  switch (verdict.outcome) {
    case AcceptanceVerdict::Outcome::not_run:
      log::out("[agent_kernel] test-first acceptance check skipped (infra, non-blocking): " + verdict.text);
      note += " (test-first acceptance check skipped - verifier unavailable: " + verdict.text + ")";
      co_return true;
    case AcceptanceVerdict::Outcome::passed:
      emit(ports, s,
           {{"type", "op_thinking"},
            {"label", "Test-first acceptance gate PASSED - all checkable properties hold."}});
      note += fmt::format(" test-first acceptance gate passed ({} propert{})", count, property_suffix(count));
      co_return true;
    case AcceptanceVerdict::Outcome::failed:
      break;
  }
  log::out("[agent_kernel] test-first acceptance check FAILED: " + verdict.text);
  s.test_first_failures = saturating_add(s.test_first_failures, 1);
  const bool repeats = s.last_test_first_failure == verdict.text;
  s.last_test_first_failure = verdict.text;
  if (!acceptance_failure_at_cap(s.test_first_failures, repeats)) {
    s.last_issue = verdict.text;
    add_result(s, call.id,
               "NOT DONE YET - test-first acceptance check FAILED: " + verdict.text +
                   ". The page will be driven against each acceptance property; fix the specific failing "
                   "behavior, then call task_complete again.",
               true);
    co_return false;
  }
  note += " (test-first acceptance check repeatedly reported: " + verdict.text +
          "; accepted at cap with this caveat)";
  co_return true;
}

// The agentic reviewer's look at a completion the gates let through (SIVO_AGENTIC_KERNEL_STEER):
// an objection refuses it, unless it is the same objection again from the second on, which joins
// the acceptance note as a caveat. False when the completion was refused.
asio::awaitable<bool> agentic_review(KernelPorts& ports, KernelState& s, const ReplyToolCall& call,
                                     const std::string& summary, std::string& note) {
  if (!agentic_kernel_steer_enabled(*s.env) || !ports.review_completion) co_return true;
  std::string evidence = s.code_verify_result
                             ? fmt::format("code-verify: passed={}; {}", s.code_verify_result->passed,
                                           text::utf8_prefix_chars(s.code_verify_result->output, 300))
                             : std::string("code-verify: (no compilable code artifact was checked)");
  if (!text::trim(note).empty()) evidence += " | acceptance:" + note;
  CompletionReviewInput in{.request = s.model_goal,
                           .files = s.touched_files(),
                           .gate_results = std::move(evidence),
                           .claim = summary,
                           .session_id = s.in.run->session_key};
  auto reviewing = ports.review_completion(std::move(in));
  const CompletionReviewVerdict verdict = co_await std::move(reviewing);
  if (verdict.kind != CompletionReviewVerdict::Kind::reject) co_return true;
  if (s.review_flags < UINT32_MAX) ++s.review_flags;
  const bool repeats = s.last_review_flag == verdict.reason;
  s.last_review_flag = verdict.reason;
  if (!repeats || s.review_flags < 2) {
    s.last_issue = verdict.reason;
    add_result(
        s, call.id,
        "Before you finish, your build specialist flags one thing worth making real: " + verdict.reason +
            ". Make it genuinely done (not just described), then call task_complete again.",
        true);
    co_return false;
  }
  note += " (your build specialist noted: " + verdict.reason + "; accepted with this as a caveat)";
  co_return true;
}

// The status tools a request over several of the assistant's systems asks for and the run has not
// called yet (those this node can run).
std::vector<std::string> owed_status_tools(const KernelState& s) {
  std::vector<std::string> owed = uncalled_cross_system_tools(s.model_goal, s.transcript);
  std::erase_if(owed, [](const std::string& tool) { return !has_tool_body(tool); });
  return owed;
}

// The road of task_complete: the deliverable must exist and the written files parse, then the
// finished-artifact battery (with a backend beside the page), then the page check, then the code
// the run wrote.
asio::awaitable<void> complete_task(KernelPorts& ports, KernelState& s, const ReplyToolCall& call) {
  if (auto refusal = ledger_completion_step(s.ledger, s.iteration)) {
    if (refusal->second == BlockerKind::missing) s.write_pending = true;
    s.last_issue = refusal->first;
    add_result(s, call.id, "NOT DONE YET: " + refusal->first, true);
    co_return;
  }
  // A claim rests on something the run left that still holds: refused twice when nothing does,
  // then let through with the reason kept for the report.
  if (ports.honesty_refusal) {
    if (const std::optional<std::string> reason = ports.honesty_refusal()) {
      s.last_issue = *reason;
      if (s.completion_refusals < 2) {
        s.completion_refusals = saturating_add(s.completion_refusals, 1);
        log::out(s.iter_prefix() + " completion refused: " + *reason);
        add_result(s, call.id, "NOT DONE YET: " + *reason, true);
        co_return;
      }
      log::out(
          fmt::format("{} completion allowed with NOTHING verified after {} refusals - the summary must "
                      "say so",
                      s.iter_prefix(), s.completion_refusals));
    }
  }
  // A request that spans several of the assistant's systems is not done before their read/status
  // tools were really called (those this node can run), and the receipt it asks for was written
  // from what they returned.
  {
    const std::vector<std::string> owed = owed_status_tools(s);
    if (!owed.empty()) {
      const std::string reason = cross_system_owed_reason(owed);
      log::out(s.iter_prefix() + " completion refused: " + reason);
      s.last_issue = reason;
      add_result(s, call.id, "NOT DONE YET: " + reason, true);
      co_return;
    }
    if (const std::optional<std::string> reason =
            receipt_not_backed(s.model_goal, s.transcript, s.env->get("HOME").value_or(""))) {
      log::out(s.iter_prefix() + " completion refused: " + *reason);
      s.last_issue = *reason;
      add_result(s, call.id,
                 "NOT DONE YET: " + *reason +
                     ". Update the requested receipt/note from the observed tool results, then call "
                     "task_complete again.",
                 true);
      co_return;
    }
  }
  if (std::optional<std::string> reason = requested_outputs_missing(s)) {
    s.write_pending = true;
    s.last_issue = *reason;
    add_result(s, call.id, "NOT DONE YET: " + *reason + ".", true);
    co_return;
  }
  // A file-moving request is not done while files of its kind are not in place (asked twice at
  // most).
  if (gates::task_is_effect_on_files(s.in.run.get()) && s.file_sort_refusals < 2) {
    const std::optional<FileSortCheck> sorted = parse_file_sort_request(s.model_goal);
    if (sorted && !sorted->missing.empty()) {
      ++s.file_sort_refusals;
      const std::string reason = file_sort_progress_text(s.model_goal, *sorted);
      log::out(s.iter_prefix() + " completion refused: " + reason);
      s.last_issue = reason;
      add_result(s, call.id,
                 "NOT DONE YET: " + reason +
                     " Copy or move the rest with bash (cp / mv), check the destination with ls, then call "
                     "task_complete again.",
                 true);
      co_return;
    }
  }
  if (!co_await written_sources_parse(ports, s, call)) co_return;
  if (!co_await finished_artifact_gate(ports, s, call)) co_return;
  if (s.in.primary_artifact) {
    const bool page = gates::is_web_page_path(s.in.primary_artifact);
    if (page && !co_await completion_page_check(ports, s, call)) co_return;
  }
  if (!co_await verify_completion_code(ports, s, call)) co_return;
  if (!co_await project_tests_after_run(ports, s, call)) co_return;
  std::string summary;
  if (call.arguments.contains("summary") && call.arguments["summary"].is_string())
    summary = call.arguments["summary"].get<std::string>();
  std::string note;
  if (s.accepted_unchecked)
    note = " (the page check could not run, so the page is unchecked)";
  else if (s.accepted_with_defects)
    note = " (the page check repeatedly reported: " + s.last_issue.value_or("a problem") +
           "; accepted at cap with this caveat)";
  if (!co_await test_first_acceptance(ports, s, call, note)) co_return;
  if (!co_await agentic_review(ports, s, call, summary, note)) co_return;
  // The closing text is the model's summary as written when it says anything.
  s.final_message = text::trim(summary).empty() ? "Goal completed." : summary;
  s.goal_accepted = true;
  add_result(s, call.id, "ACCEPTED: goal complete (light check passed)." + note, false);
}

// One tool call through the executor under the deadline. The call runs as a child of the run, so
// when the deadline passes its cancel kills what the call started (its shell's process group).
asio::awaitable<std::string> execute_with_deadline(KernelPorts& ports, KernelState& s, ToolCall call) {
  using namespace asio::experimental::awaitable_operators;
  std::shared_ptr<RunContext> call_run = child_context(s.in.run);
  const std::chrono::milliseconds deadline = ports.tool_deadline.value_or(kernel_tool_deadline(*s.env));
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // A call that throws is a finished call: the race waits for the first side to succeed, so an
  // escaping exception would leave the run waiting out the whole deadline.
  auto run_call = [&]() -> asio::awaitable<std::string> {
    try {
      co_return co_await ports.execute_tool(call_run, call.name, call.args);
    } catch (const std::exception& e) {
      co_return std::string("ERROR: the tool call failed inside the executor: ") + e.what();
    }
  };
  // The timer's side raises the call's own cancel when the deadline passes: the call's shell
  // kills its process group and returns, and the race ends.
  bool timed_out = false;
  auto watch = [&]() -> asio::awaitable<void> {
    co_await timer.async_wait(asio::use_awaitable);
    timed_out = true;
    call_run->cancel();
  };
  std::string result;
  try {
    std::variant<std::string, std::monostate> first = co_await (run_call() || watch());
    if (auto* text = std::get_if<std::string>(&first)) result = std::move(*text);
  } catch (const std::exception& e) {
    result = std::string("ERROR: the tool call failed inside the executor: ") + e.what();
  }
  for (const auto& path : call_run->written_files.snapshot()) {
    const auto known = s.in.run->written_files.snapshot();
    if (std::ranges::find(known, path) == known.end()) s.in.run->written_files.add(path);
  }
  if (timed_out) {
    const std::string secs = fmt::format("{:g}", static_cast<double>(deadline.count()) / 1000.0);
    log::out(fmt::format("{} tool '{}' TIMED OUT after {}s - abandoning step, continuing (retryable)",
                         s.iter_prefix(), call.name, secs));
    emit(ports, s,
         {{"type", "op_warning"},
          {"label", fmt::format("tool '{}' exceeded {}s deadline - aborted, continuing", call.name, secs)}});
    co_return fmt::format(
        "ERROR: tool '{}' did not complete within {}s and was aborted by the watchdog. This is a transient "
        "timeout, not a permanent failure. Take a DIFFERENT next action - a smaller/simpler operation, a "
        "different tool, or finish the working subset.",
        call.name, secs);
  }
  co_return result;
}

// The text of a call's result as the transcript gets it: outside content fenced with the run's
// nonce, every time, whatever the text already looks like.
std::string transcript_text(const KernelState& s, const std::string& tool, const json& args,
                            const std::string& result) {
  if (is_outside_content_tool(tool)) return fence_untrusted(tool, result, s.fence_nonce);
  // A read of a file the run did not write, outside its own folders, is someone else's text.
  if ((tool == "read_file" || tool == "search_content") && args.contains("path") &&
      args["path"].is_string()) {
    const std::string path = args["path"].get<std::string>();
    const auto touched = s.touched_files();
    if (fs::path(path).is_absolute() && path.find("/sivo-code-task-") == std::string::npos &&
        path.find("/sivo-artifacts") == std::string::npos &&
        std::ranges::find(touched, path) == touched.end()) {
      log::out(s.iter_prefix() + " fenced repo read: " + tool);
      return fence_untrusted(tool, result, s.fence_nonce);
    }
  }
  return result;
}

bool is_mutation_tool(std::string_view tool) {
  static const std::set<std::string, std::less<>> kNames = {
      "write_file",  "str_replace",   "append_file",       "multi_edit",  "apply_patch",
      "run_command", "replace_lines", "insert_after_line", "delete_lines"};
  return kNames.contains(tool);
}

// A finished call moves the run on unless it failed outright or only looked; while the page does
// not exist yet, the first six distinct files read count as gathering.
bool counts_as_progress(KernelState& s, const std::string& tool, const json& args,
                        const std::string& result) {
  const std::string_view start = text::trim(result);
  if (tool == "read_file" && !start.starts_with("ERROR") && s.in.primary_artifact && !artifact_exists(s) &&
      args.contains("path") && args["path"].is_string()) {
    const std::string path = fs::path(args["path"].get<std::string>()).lexically_normal().string();
    if (s.gathering_reads.insert(path).second && s.gathering_reads.size() < 7) {
      log::out(s.iter_prefix() + " first read of a new file counts as gathering progress: " + path);
      return true;
    }
    return false;
  }
  if (start.starts_with("ERROR")) return false;
  static const std::set<std::string, std::less<>> kObservation = {"read_file",
                                                                  "list_files",
                                                                  "search_content",
                                                                  "grep",
                                                                  "web_search",
                                                                  "web_fetch",
                                                                  "browser_read",
                                                                  "browser_screenshot",
                                                                  "browser_inspect",
                                                                  "computer_capture",
                                                                  "screenshot",
                                                                  "computer_window",
                                                                  "computer_clipboard_get",
                                                                  "read_email_inbox",
                                                                  "calendar_get",
                                                                  "domain_status",
                                                                  "count_lines",
                                                                  "tool_search",
                                                                  "internal_systems",
                                                                  "understand_codebase",
                                                                  "git_log",
                                                                  "git_diff",
                                                                  "git_blame",
                                                                  "provider_list",
                                                                  "provider_models",
                                                                  "provider_test",
                                                                  "mcp_list_tools",
                                                                  "model_search",
                                                                  "search_components",
                                                                  "studio_catalog"};
  return !kObservation.contains(tool);
}

// The output folder the kernel resolves the request's relative file names in.
std::optional<fs::path> output_folder(const KernelState& s) {
  const std::optional<std::string> folder = primary_output_folder(
      s.in.primary_artifact ? std::optional<std::string>(s.in.primary_artifact->string()) : std::nullopt);
  return folder ? std::optional<fs::path>(*folder) : std::nullopt;
}

// A write_file to a file the task only reads is refused; the second refusal forces the write of the
// deliverable the request names.
bool refuse_protected_input_write(KernelState& s, const ReplyToolCall& call, const ToolCall& prepared) {
  if (s.protected_inputs.empty() || prepared.name != "write_file" || !prepared.args.is_object() ||
      !prepared.args.contains("path") || !prepared.args["path"].is_string())
    return false;
  const std::string path = prepared.args["path"].get<std::string>();
  const fs::path normal = fs::absolute(fs::path(path)).lexically_normal();
  if (std::ranges::find(s.protected_inputs, normal) == s.protected_inputs.end()) return false;
  log::out(fmt::format("{} refused: write_file to a protected input {} (the task reads it)", s.iter_prefix(),
                       path));
  s.protected_input_refusals =
      s.protected_input_refusals == UINT32_MAX ? UINT32_MAX : s.protected_input_refusals + 1;
  std::optional<std::string> deliverable;
  const std::optional<fs::path> folder = output_folder(s);
  for (const auto& file : requested_files_excluding_libraries(s.model_goal)) {
    const fs::path named(file);
    if (!named.is_absolute() && !folder) continue;
    const fs::path resolved = fs::absolute(named.is_absolute() ? named : *folder / named).lexically_normal();
    if (std::ranges::find(s.protected_inputs, resolved) != s.protected_inputs.end()) continue;
    deliverable = file;
    break;
  }
  if (s.protected_input_refusals >= 2 && deliverable) s.forced_next_tool = "write_file";
  add_result(s, call.id, protected_input_refusal(path, s.protected_inputs, deliverable), true);
  return true;
}

// The same failure again and again: the second time an error that reads as missing knowledge, the
// web is searched for it and the results go to the model fenced as outside data (never as
// instructions); from the third time the model is told to stop repeating the call. The messages
// join the transcript once the turn has closed.
asio::awaitable<void> break_repeated_failure(KernelPorts& ports, KernelState& s, const std::string& tool,
                                             const ToolOutcome& outcome) {
  const bool failed = outcome.kind == ToolOutcomeKind::failure;
  const std::string signature = failed ? failure_signature(tool, outcome.failure_text) : std::string();
  const std::optional<std::string> breaker = note_tool_outcome(
      s.failures, tool, failed ? std::optional<std::string>(outcome.failure_text) : std::nullopt,
      outcome.malformed,
      s.in.primary_artifact ? std::optional<std::string>(s.in.primary_artifact->string()) : std::nullopt);
  const std::string display =
      text::utf8_prefix_chars(outcome.failure_text.substr(0, outcome.failure_text.find('\n')), 160);
  if (breaker) {
    log::out(
        fmt::format("{} repeated tool failure breaker: {} (raw: {})", s.iter_prefix(), signature, display));
    s.pending_briefs.push_back(*breaker);
    co_return;
  }
  if (!failed || outcome.malformed || s.failures.repeats != 2 || !is_knowledge_error(display) ||
      !ports.execute_tool)
    co_return;
  const json query = {{"query", text::utf8_prefix_chars(display, 120) + " fix"}};
  auto searching = ports.execute_tool(child_context(s.in.run), "web_search", query);
  const std::string results = co_await std::move(searching);
  if (text::trim(results).empty() ||
      classify_tool_result("web_search", results).kind == ToolOutcomeKind::failure)
    co_return;
  log::out(s.iter_prefix() + " GAP-3 search reflex fired for repeated knowledge error");
  s.pending_briefs.push_back(
      "That call failed the same way twice. I searched the web for this exact error - use these results to "
      "fix "
      "the ROOT CAUSE before retrying:\n" +
      fence_untrusted("web_search", providers::truncate_feedback_middle(results, 2000), s.fence_nonce));
}

// The domain oracle at the ladder's lookup rung (SIVO_DOMAIN_ORACLE): its search and fetch go
// through the run's own executor, its extraction through the run's model; the directive joins the
// conversation at once at the loop bottom, after the turn's close otherwise.
asio::awaitable<void> consult_domain_oracle(KernelPorts& ports, KernelState& s, bool into_transcript) {
  if (!std::exchange(s.oracle_due, false) || !s.plateau.signature) co_return;
  OraclePorts oracle;
  oracle.enabled = gates::domain_oracle_enabled(*s.env);
  oracle.fence_nonce = s.fence_nonce;
  if (ports.execute_tool) {
    oracle.web_search = [&ports, &s](json args) {
      return execute_with_deadline(ports, s, {"web_search", args});
    };
    oracle.web_fetch = [&ports, &s](json args) {
      return execute_with_deadline(ports, s, {"web_fetch", args});
    };
  }
  oracle.call_model = [&ports](json body) -> asio::awaitable<std::optional<json>> {
    if (!ports.call_model) co_return std::nullopt;
    auto calling = ports.call_model(body);
    Result<json> reply = co_await std::move(calling);
    if (!reply) co_return std::nullopt;
    co_return std::move(*reply);
  };
  oracle.emit = [&ports, &s](json event) { emit(ports, s, std::move(event)); };
  OracleFailure failure{.signature = *s.plateau.signature, .messages = s.plateau.assertions};
  if (!text::trim(s.plateau.detail).empty()) failure.detail = s.plateau.detail;
  auto consulting = run_domain_oracle(oracle, s.in.model, s.model_goal, std::move(failure));
  std::optional<std::string> directive = co_await std::move(consulting);
  if (!directive) co_return;
  log::out(s.iter_prefix() + " domain oracle directive added for signature " + *s.plateau.signature);
  if (into_transcript)
    s.transcript.push_back({{"role", "user"}, {"content", std::move(*directive)}});
  else
    s.pending_briefs.push_back(std::move(*directive));
}

// The args_summary of a write's result event: the path and the texts it wrote, each past 8000
// bytes cut with a mark; none for other tools or when the call names none of them.
std::optional<json> result_args_summary(const std::string& tool, const json& args) {
  static const std::set<std::string, std::less<>> kWrites = {
      "write_file",         "str_replace",   "edit_file",         "apply_patch", "multi_edit",
      "str_replace_editor", "replace_lines", "insert_after_line", "delete_lines"};
  if (!kWrites.contains(tool) || !args.is_object()) return std::nullopt;
  auto text_of = [&](std::initializer_list<const char*> keys) -> std::optional<std::string> {
    for (const char* key : keys)
      if (args.contains(key) && args[key].is_string()) {
        const std::string& v = args[key].get_ref<const std::string&>();
        return v.size() > 8000 ? text::utf8_prefix_chars(v, 8000) + "\n...(truncated)" : v;
      }
    return std::nullopt;
  };
  json summary = json::object();
  if (auto v = text_of({"path", "file_path"})) summary["path"] = *v;
  if (auto v = text_of({"old_string"})) summary["old_string"] = *v;
  if (auto v = text_of({"new_string"})) summary["new_string"] = *v;
  if (auto v = text_of({"content", "text"})) summary["content"] = *v;
  if (summary.empty()) return std::nullopt;
  return summary;
}

// The exit code a shell result reports: after the later of "(exit code " and "(sandbox exit code ".
std::optional<int32_t> reported_exit_code(std::string_view result) {
  size_t at = std::string_view::npos, from = 0;
  for (std::string_view marker : {"(exit code ", "(sandbox exit code "}) {
    const size_t found = result.rfind(marker);
    if (found != std::string_view::npos && (at == std::string_view::npos || found > at)) {
      at = found;
      from = found + marker.size();
    }
  }
  if (at == std::string_view::npos) return std::nullopt;
  const size_t close = result.find(')', from);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view digits = text::trim(result.substr(from, close - from));
  int32_t code = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return code;
}

// What an executed call leaves that can be checked again later: a command's exit code, a file
// written, a page fetched.
void record_call_evidence(KernelPorts& ports, const std::string& tool, const json& args,
                          const std::string& result, ToolOutcomeKind kind) {
  if (!ports.record_evidence || !args.is_object()) return;
  auto text_arg = [&](std::initializer_list<const char*> keys) -> std::optional<std::string> {
    for (const char* key : keys)
      if (args.contains(key) && args[key].is_string()) return args[key].get<std::string>();
    return std::nullopt;
  };
  static const std::set<std::string, std::less<>> kShell = {"bash",     "run_command", "shell",
                                                            "terminal", "python",      "compute"};
  if (kShell.contains(tool)) {
    if (const std::optional<int32_t> code = reported_exit_code(result))
      ports.record_evidence(CommandExitHandle{text_arg({"command", "cmd", "code"}).value_or(""), *code});
    return;
  }
  if (kind != ToolOutcomeKind::success) return;
  if (tool == "write_file" || tool == "create_file" || tool == "write" || tool == "save_file") {
    const std::string path(text::trim(text_arg({"path", "file_path", "filename"}).value_or("")));
    if (path.empty() || !text_arg({"content", "text", "body"})) return;
    if (std::optional<FileHandle> handle = build_file_handle(path)) ports.record_evidence(*handle);
    return;
  }
  if (tool == "web_fetch") {
    const std::string url = text_arg({"url"}).value_or("");
    if (!url.empty() && !result.empty()) ports.record_evidence(FetchedHandle{url, text::char_count(result)});
  }
}

// The model's tool search over the catalogue of tools this node can run, leaving out those it has.
void answer_tool_search(KernelPorts& ports, KernelState& s, const ReplyToolCall& call) {
  const std::string query = call.arguments.contains("query") && call.arguments["query"].is_string()
                                ? call.arguments["query"].get<std::string>()
                                : std::string();
  json catalogue = json::array();
  for (const auto& schema : tools::build_native_tools({{"messages", s.transcript}}, *s.env))
    if (const auto name = tool_name_of(schema); name && has_tool_body(*name)) catalogue.push_back(schema);
  const ToolSearchAnswer answer = search_kernel_tools(query, catalogue, s.offered_tool_names);
  size_t added = 0;
  for (const auto& name : answer.added) {
    if (std::ranges::any_of(s.searched_tools, [&](const json& t) { return tool_name_of(t) == name; }))
      continue;
    for (const auto& schema : catalogue)
      if (tool_name_of(schema) == name) {
        s.searched_tools.push_back(kernel_form_of_schema(schema));
        ++added;
        break;
      }
  }
  log::out(fmt::format("{} tool_search('{}') -> {} new tool(s); expanded set now {}", s.iter_prefix(), query,
                       added, s.searched_tools.size()));
  emit(ports, s,
       {{"type", "tool_result"},
        {"tool", "tool_search"},
        {"scope", "agent_kernel"},
        {"result",
         tools::format_tool_result_for_model(providers::truncate_feedback_middle(answer.text, 800))}});
  add_result(s, call.id, answer.text, false);
}

// The pre-screens and the execution of one call of the reply.
asio::awaitable<void> process_call(KernelPorts& ports, KernelState& s, const ReplyToolCall& call) {
  if (!s.offered_tool_names.empty() && call.name != "task_complete" &&
      !s.offered_tool_names.contains(call.name)) {
    std::string offered;
    for (const auto& n : s.offered_tool_names) offered += (offered.empty() ? "" : ",") + n;
    log::out(fmt::format("{} refused: {} is not offered this turn (offered: {})", s.iter_prefix(), call.name,
                         offered));
    // A tool asked for twice is offered again (past the gating), the looking tools excepted.
    uint32_t& refused = s.offer_refusals[call.name];
    refused = saturating_add(refused, 1);
    if (refused >= 2 && call.name != "read_file" && call.name != "list_files" &&
        call.name != "perceive_artifact" && s.readmitted_tools.insert(call.name).second)
      log::out(fmt::format("{} {} asked for twice while not offered; re-offering it next turn",
                           s.iter_prefix(), call.name));
    add_result(
        s, call.id,
        artifact_exists(s)
            ? "Refused: " + call.name +
                  " is not available this turn. The file is unchanged since you last read it - make the "
                  "fix now with str_replace or write_file, then call task_complete."
            : "Refused: " + call.name + " is not available this turn. Write the file now with write_file.",
        true);
    co_return;
  }
  // A tool search is answered here: the whole catalogue's runnable tools are looked through, and
  // what is found is offered from the next turn on.
  if (call.name == "tool_search") {
    answer_tool_search(ports, s, call);
    co_return;
  }
  if (call.name == "task_complete") {
    co_await complete_task(ports, s, call);
    co_return;
  }
  ToolCall prepared = prepare_tool_call(
      ToolCall{call.name, call.arguments},
      s.in.primary_artifact ? std::optional<std::string>(s.in.primary_artifact->string()) : std::nullopt);
  auto answer = [&](const ScreenDecision& d) {
    if (!d.log.empty()) log::out(s.iter_prefix() + " " + d.log);
    if (d.answer) add_result(s, call.id, *d.answer, d.is_error);
    return d.answer.has_value();
  };
  (void)answer(screen_line_edit_of_missing_file(prepared));
  {
    const ScreenDecision path = screen_file_path(*s.env, prepared);
    if (path.placeholder_path) s.placeholder_paths = saturating_add(s.placeholder_paths, 1);
    if (answer(path)) co_return;
  }
  if (refuse_protected_input_write(s, call, prepared)) co_return;
  const RequestRead read = s.in.run->request_read();
  // A file-moving request keeps placeholders and helper scripts out of the folders it names.
  if (read.changes_files == Tristate::yes) {
    std::optional<fs::path> helpers;
    if (!ports.local_data_dir.empty())
      if (Result<fs::path> root = ensure_private_temp_root(ports.local_data_dir)) helpers = *root / "helpers";
    if (answer(screen_folder_task_write(prepared, request_named_folders(s.model_goal), helpers))) co_return;
  }
  if (answer(screen_dependency_install(prepared, request_makes_deliverable(s.model_goal, read)))) co_return;
  // Scaffolding is refused only for a page or game without a server of its own: a service's
  // server file is its deliverable.
  const bool single_page = request_makes_deliverable(s.model_goal, read) &&
                           read.needs_a_server != Tristate::yes &&
                           (read.makes == "web_page" || read.makes == "game");
  if (answer(screen_single_file_scaffolding(prepared, single_page))) {
    s.single_file_refusals = saturating_add(s.single_file_refusals, 1);
    co_return;
  }
  const BuildRuleOutcome rules = apply_page_build_rules(prepared, s.in.primary_artifact);
  if (!rules.log.empty()) log::out(s.iter_prefix() + " " + rules.log);
  if (rules.refusal) {
    add_result(s, call.id, *rules.refusal, true);
    co_return;
  }
  bool force_complete = false;
  const ScreenDecision churned =
      screen_write_churn(prepared, s.churn, s.length_stopped, s.last_issue.has_value(), force_complete);
  if (force_complete) s.forced_next_tool = "task_complete";
  if (answer(churned)) co_return;
  std::optional<std::string> redirected;
  if (answer(screen_wrong_path_write(prepared, s.target_folder, redirected))) co_return;
  if (redirected) s.wrong_repo_redirects = saturating_add(s.wrong_repo_redirects, 1);
  if (redirected)
    s.last_issue = "You wrote to a path that does not exist in this repo; the real file is " + *redirected +
                   ". Edit THAT file (read it, then str_replace the minimal change).";
  if (is_junk_side_file_write(
          prepared,
          s.in.primary_artifact ? std::optional<std::string>(s.in.primary_artifact->string()) : std::nullopt,
          s.model_goal)) {
    const std::string w = prepared.args.value("path", "");
    log::out(s.iter_prefix() + " blocked junk side-file write: " + w);
    add_result(s, call.id,
               "Skipped writing " + w +
                   ": do NOT create notes/analysis/answer/scratch files. Work directly on " +
                   (s.in.primary_artifact ? s.in.primary_artifact->filename().string()
                                          : std::string("the deliverable")) +
                   ". If it already renders and meets the goal, call task_complete now.",
               true);
    co_return;
  }
  emit(ports, s,
       {{"type", "tool_call"},
        {"tool", prepared.name},
        {"scope", "agent_kernel"},
        {"args_summary", summarize_tool_args(prepared.name, prepared.args)}});
  const std::string tool = prepared.name;
  const json args = prepared.args;
  // A read of a file unchanged since the run last read (or wrote) it is answered from memory.
  std::optional<std::string> pre_answer;
  std::optional<FileIdentity> read_before;
  const std::string read_path = tool == "read_file" && args.is_object() && args.contains("path") &&
                                        args["path"].is_string() &&
                                        !text::trim(args["path"].get<std::string>()).empty()
                                    ? args["path"].get<std::string>()
                                    : std::string();
  const ReadView view = read_view_of(args);
  if (!read_path.empty()) {
    std::string line;
    pre_answer = s.reads.pre_answer(read_path, view, line);
    if (pre_answer)
      log::out("[agent_kernel] " + line);
    else
      read_before = file_identity(read_path);
  }
  const size_t touched_before = s.touched_files().size();
  s.same_tool_streak = s.last_tool == tool ? saturating_add(s.same_tool_streak, 1) : 0;
  std::string result;
  if (pre_answer) {
    result = *pre_answer;
  } else {
    co_await take_tests_before_picture(ports, s, prepared);
    // The files the call is about to write, for the panel's line diffs of what really changed.
    const CallWriteWatch writes = watch_call_writes(
        *s.in.run, ports.local_data_dir, home_dir(*s.env).value_or(fs::path()).string(), tool, args);
    result = co_await execute_with_deadline(ports, s, std::move(prepared));
    tell_call_writes(writes, *s.in.run);
  }
  s.last_tool = tool;
  const ToolOutcome outcome = classify_tool_result(tool, result);
  // The ledger reads the call as the model wrote it: the preparation's change of folder in front
  // of a command is not part of the command the request named.
  if (!pre_answer)
    note_tool_result(s.ledger, tool, call.name == tool ? call.arguments : args, result, outcome.kind);
  if (!pre_answer) record_call_evidence(ports, tool, args, result, outcome.kind);
  if (read_before && is_successful_read_result(result)) s.reads.store(read_path, view, read_before, result);
  s.answered_call_ids.insert(call.id);
  json event = {
      {"type", "tool_result"},
      {"tool", tool},
      {"scope", "agent_kernel"},
      {"result", tools::format_tool_result_for_model(providers::truncate_feedback_middle(result, 1000))},
      {"execution_outcome", execution_outcome_word(outcome.kind)}};
  if (pre_answer) {
    event["cache_hit"] = true;
    event["progress"] = false;
    event["filesystem_execution_skipped"] = true;
  }
  if (std::optional<json> summary = result_args_summary(tool, args))
    event["args_summary"] = std::move(*summary);
  emit(ports, s, std::move(event));
  if (!pre_answer &&
      (counts_as_progress(s, tool, args, result) || s.touched_files().size() > touched_before)) {
    s.last_progress_at = Clock::now();
    s.paused_seen_ms = s.in.run->paused_ms.load();
    s.last_progress_iteration = s.iteration;
  }
  if (outcome.kind == ToolOutcomeKind::success && is_mutation_tool(tool))
    s.successful_mutations = s.successful_mutations == UINT64_MAX ? UINT64_MAX : s.successful_mutations + 1;
  if (outcome.kind != ToolOutcomeKind::failure && is_write_family_tool(tool)) s.write_pending = false;
  if (outcome.kind == ToolOutcomeKind::failure)
    s.last_issue = text::utf8_prefix_chars(outcome.failure_text, 400);
  co_await break_repeated_failure(ports, s, tool, outcome);
  if (!pre_answer) s.reads.after_call(tool, args, outcome.kind == ToolOutcomeKind::success);
  add_result(s, call.id, transcript_text(s, tool, args, result), outcome.kind == ToolOutcomeKind::failure);
}

// Closes a turn with calls: the reply clipped for history, each refused call told to the panel,
// the results paired one-to-one with the calls (a repair leaves an incident and its trace).
void close_turn(KernelPorts& ports, KernelState& s, const json& reply_content,
                const std::vector<ReplyToolCall>& calls) {
  const json history = history_content(content_with_tool_uses(reply_content, calls));
  for (const auto& block : s.pending_tool_results) {
    if (!block.value("is_error", false)) continue;
    const std::string id = block.value("tool_use_id", "");
    if (id.empty() || s.answered_call_ids.contains(id)) continue;
    std::string name;
    for (const auto& c : calls)
      if (c.id == id) name = c.name;
    emit(ports, s,
         {{"type", "tool_result"},
          {"tool", name},
          {"scope", "agent_kernel"},
          {"guard_refusal", true},
          {"execution_outcome", "refused"},
          {"result", tools::format_tool_result_for_model(
                         providers::truncate_feedback_middle(block.value("content", std::string()), 600))}});
  }
  PairedResults paired = repair_tool_result_pairing(calls, s.pending_tool_results);
  if (paired.report.anomaly()) {
    const std::string fingerprint = pairing_fingerprint(paired.report, s.in.model);
    std::optional<fs::path> trace;
    if (!ports.incidents_dir.empty())
      trace = write_incident_trace(ports.incidents_dir, fingerprint,
                                   pairing_trace(paired.report, calls, history, s.in.model));
    if (ports.record_incident) {
      KernelIncident incident{
          .kind = "kernel.tool_result_bijection_repair",
          .severity = "warn",
          .source = "kernel.turn.normalize_tool_result_blocks",
          .fingerprint = fingerprint,
          .title = "Kernel repaired invalid tool_result bijection",
          .summary = fmt::format(
              "Kernel repaired tool_result bijection: {} missing, {} duplicate, {} orphan (model {}).",
              paired.report.missing_tool_result_ids.size(), paired.report.duplicate_tool_use_ids.size(),
              paired.report.orphan_tool_result_ids.size(), s.in.model),
          .trace_path = trace ? std::optional<std::string>(trace->string()) : std::nullopt,
          .project_dir = s.env->get("SIVO_PROJECT_DIR"),
          .suggested_task =
              "Find why the kernel produced an invalid tool_use/tool_result bijection and add a regression "
              "proving it "
              "cannot recur (do NOT disable the detector)."};
      ports.record_incident(incident);
    }
  }
  append_turn_messages(s.transcript, history, std::move(paired.blocks));
  s.pending_tool_results = json::array();
}

void meter_reply(KernelPorts& ports, KernelState& s, const json& reply, Clock::time_point started) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  log::out(fmt::format("{} call_model returned in {}ms", s.iter_prefix(), ms));
  s.last_turn_secs = static_cast<uint64_t>(ms / 1000);
  const json::json_pointer usage("/usage");
  if (reply.is_object() && reply.contains(usage) && reply.at(usage).is_object()) {
    const uint64_t prompt = reply.at(usage).value("prompt_tokens", uint64_t{0});
    const uint64_t completion = reply.at(usage).value("completion_tokens", uint64_t{0});
    if (prompt != 0 || completion != 0) {
      s.last_prompt_tokens = prompt;
      s.max_prompt_tokens = std::max(s.max_prompt_tokens, prompt);
      s.completion_total += completion;
      ++s.model_calls;
      emit(ports, s,
           {{"type", "op_usage"},
            {"prompt_tokens", prompt},
            {"prompt_tokens_max", s.max_prompt_tokens},
            {"completion_tokens", completion},
            {"completion_total", s.completion_total},
            {"calls", s.model_calls},
            {"context_window", s.lane_context_slots},
            {"turn_secs", ms / 1000}});
    }
  }
  s.runaway_note.reset();
  if (reply.is_object() && reply.contains("runaway_cut")) {
    const json& cut = reply["runaway_cut"];
    const uint64_t chars = cut.is_object() ? cut.value("chars", uint64_t{0}) : 0;
    const std::string reason =
        cut.is_object() ? cut.value("reason", std::string("it ran away")) : "it ran away";
    s.runaway_cap = std::max<uint64_t>(2048, chars / 4);
    s.runaway_note = fmt::format(
        "Your last output was cut after {} characters because {}. Take one smaller step: write a shorter "
        "file, or "
        "edit the existing one with str_replace, and stop as soon as the tool call is complete.",
        chars, reason);
  }
  std::string stop;
  for (const char* p : {"/stop_reason", "/choices/0/finish_reason", "/finish_reason"}) {
    const json::json_pointer ptr(p);
    if (reply.is_object() && reply.contains(ptr) && reply.at(ptr).is_string()) {
      stop = reply.at(ptr).get<std::string>();
      break;
    }
  }
  s.length_stopped = stop == "length" || stop == "max_tokens";
  if (s.length_stopped) {
    if (s.output_cap < 8000) {
      s.truncation_escalation = true;
      log::out(fmt::format("{} output truncated at cap={} -> next turn escalated to 8000", s.iter_prefix(),
                           s.output_cap));
    }
    const uint64_t next = std::min<uint64_t>(s.output_multiplier * 2, 8);
    if (next != s.output_multiplier)
      log::out(fmt::format("{} truncated at budget -> boost x{} next turn", s.iter_prefix(), next));
    s.output_multiplier = next;
    s.last_progress_at = Clock::now();
    s.paused_seen_ms = s.in.run->paused_ms.load();
  } else {
    s.output_multiplier = 1;
  }
}

// The step the model is told to take when a change of approach is demanded.
std::string next_step_suggestion(const KernelState& s) {
  // A file-moving sentence only for a request that reads as a file sort: an edit of a page changes
  // files too, and must not be told to mv or cp.
  const bool moves_files =
      gates::task_is_effect_on_files(s.in.run.get()) && plan_file_sort_effect(s.model_goal);
  return next_step_hint(
      moves_files,
      s.in.primary_artifact ? std::optional<std::string>(s.in.primary_artifact->string()) : std::nullopt,
      artifact_exists(s), s.last_issue);
}

// The loop bottom's own fresh attempts (with the failure-signature ladder on): no primary
// deliverable after six stuck nudges starts over (and, with no attempt left, ends the run
// "incomplete" with an incident); a page that has churned 18 turns without ever checking clean
// starts over from its pre-run state.
std::optional<KernelOutcome> loop_bottom_fresh_attempt(KernelPorts& ports, KernelState& s) {
  if (!s.limits.plateau_v2 || !s.in.primary_artifact) return std::nullopt;
  const std::string artifact = s.in.primary_artifact->string();
  if (s.failures.stuck_nudges >= 6 && !artifact_exists(s)) {
    if (!attempts_remain(s.attempts)) {
      const std::string text = fmt::format(
          "Build incomplete after {} independent attempt(s): repeated no-progress recovery could not create "
          "{}. "
          "No success was claimed.",
          s.attempts.attempt_number, artifact);
      if (ports.record_incident) {
        std::string ext = text::ascii_lower(s.in.primary_artifact->extension().string());
        if (!ext.empty()) ext.erase(0, 1);
        ports.record_incident(
            {.kind = "kernel.missing_primary_artifact_plateau",
             .severity = "error",
             .source = "kernel.convergence.missing_primary_artifact",
             .fingerprint = "kernel:no-primary-artifact:" + s.in.model + ":" + (ext.empty() ? "none" : ext),
             .title = "Kernel plateaued before creating its primary deliverable",
             .summary = fmt::format("Kernel exhausted {} independent attempt(s) over {} iteration(s) without "
                                    "creating the requested primary artifact {}. Goal: {}",
                                    s.attempts.attempt_number, s.iteration, artifact,
                                    text::utf8_prefix_chars(s.model_goal, 300)),
             .project_dir = s.env->get("SIVO_PROJECT_DIR"),
             .suggested_task =
                 "Replay the task and improve routing, tool selection, or the first-write policy; "
                 "close only after a regression proves the primary deliverable is created."});
      }
      return finish(
          ports, s, false, "incomplete", text,
          std::string("missing primary artifact after best-of-N recovery"),
          "The build exhausted independent recovery attempts before creating its deliverable; recording "
          "the failure for self-improvement.");
    }
    const uint32_t nudges = s.failures.stuck_nudges;
    start_fresh_attempt(
        s,
        "The previous attempt never created the requested primary deliverable. Start COMPLETELY FRESH with a "
        "simpler approach. Your first productive action must create the requested file with write_file; then "
        "inspect and improve it.");
    log::out(
        fmt::format("{} BEST-OF-N (missing artifact): no primary deliverable after {} stuck nudges -> fresh "
                    "attempt {}/{}",
                    s.iter_prefix(), nudges, s.attempts.attempt_number, s.attempts.best_of_n));
    emit(ports, s,
         {{"type", "op_thinking"},
          {"label", fmt::format("No deliverable was created after repeated repair prompts - starting a fresh "
                                "independent attempt ({}/{}).",
                                s.attempts.attempt_number, s.attempts.best_of_n)}});
    return std::nullopt;
  }
  if (s.churn_turns >= 18 && !s.verified_clean && s.best_verification_level < 2 &&
      attempts_remain(s.attempts)) {
    const uint32_t churned = s.churn_turns;
    const uint32_t nudges = s.failures.stuck_nudges;
    start_fresh_attempt(
        s,
        "A previous attempt churned without ever rendering cleanly. Start COMPLETELY FRESH and build it a "
        "DIFFERENT, simpler, robust way: write the COMPLETE file from scratch, keep it minimal but fully "
        "working, and avoid whatever wasn't rendering. Take the single best next action now.");
    s.failures.stuck_nudges = nudges;  // the churn restart keeps its stuck count
    log::out(fmt::format("{} BEST-OF-N (churn): {} turns with no clean render -> fresh attempt {}/{}",
                         s.iter_prefix(), churned, s.attempts.attempt_number, s.attempts.best_of_n));
    emit(ports, s,
         {{"type", "op_thinking"},
          {"label",
           fmt::format("Stuck churning without a clean render - starting a fresh attempt ({}/{}) with a "
                       "simpler approach.",
                       s.attempts.attempt_number, s.attempts.best_of_n)}});
  }
  return std::nullopt;
}

// The loop bottom between two turns: the time limits, the no-progress plateau (a warning, then a
// change of approach, then an honest end) and the safety budget; none lets the run go on.
std::optional<KernelOutcome> loop_bottom(KernelPorts& ports, KernelState& s) {
  absorb_pauses(s);
  const auto now = Clock::now();
  const auto idle = std::chrono::duration_cast<std::chrono::seconds>(now - s.last_progress_at).count();
  const auto total = std::chrono::duration_cast<std::chrono::seconds>(now - s.run_started_at).count();
  std::optional<std::string> stop;
  if (s.limits.wall_clock_budget_secs && static_cast<uint64_t>(total) >= *s.limits.wall_clock_budget_secs)
    stop = fmt::format("Stopped at the {}s total-runtime limit that was configured for this run",
                       *s.limits.wall_clock_budget_secs);
  else if (static_cast<uint64_t>(idle) >= s.limits.no_progress_budget_secs)
    stop = fmt::format("Stopped after {}s with no productive step — the run was stalled, not working", idle);
  if (stop) {
    std::string text = *stop + " after " + std::to_string(s.iteration) +
                       " turn(s) without a verified finish — reporting honestly instead of running longer.";
    if (s.last_issue) text += " Last issue: " + *s.last_issue;
    log_helper_rollup(s);
    log::out(
        fmt::format("[agent_kernel] STALL STOP: {}; total elapsed {}s at iter {} (no-progress budget {}s); "
                    "terminating incomplete (files_changed={})",
                    *stop, total, s.iteration, s.limits.no_progress_budget_secs, s.touched_files().size()));
    // The next run of the task is told how this one died, among its lessons of past runs. The
    // lessons are the device owner's, so only the owner's own goal goes into one.
    if (ports.store_learning_memory && s.in.run->account_id == kOwnerAccountId)
      ports.store_learning_memory("operator", "lessons",
                                  stall_lesson(s.model_goal, s.iteration, total, s.last_tool));
    return finish(ports, s, false, "incomplete", text, s.last_issue,
                  "no progress for a while; stopping with what is finished rather than spinning");
  }
  const uint32_t without_progress =
      s.iteration > s.last_progress_iteration ? s.iteration - s.last_progress_iteration : 0;
  const uint32_t since_trigger =
      without_progress > s.last_trigger_turns ? without_progress - s.last_trigger_turns : 0;
  if (without_progress >= 3 && since_trigger >= 3) {
    s.last_trigger_turns = without_progress;
    s.plateau_triggers = s.plateau_triggers == UINT32_MAX ? UINT32_MAX : s.plateau_triggers + 1;
    const std::string last_tool = s.last_tool.value_or("");
    log::out(fmt::format(
        "[agent_kernel] PLATEAU: {} turn(s) and {}s without progress; last_tool={} repeat_streak={} "
        "files_changed={} last_problem={}",
        without_progress, idle, last_tool.empty() ? "<none>" : last_tool, s.same_tool_streak,
        s.touched_files().size(), s.last_issue.value_or("<none>")));
    if (s.plateau_triggers == 1) {
      emit(ports, s,
           {{"type", "op_warning"},
            {"label", fmt::format("no progress for {} turns (last action: {})", without_progress,
                                  last_tool.empty() ? "thinking, no tool" : last_tool)}});
    } else if (s.plateau_triggers == 2) {
      const std::optional<std::string> withheld = last_tool.empty() || last_tool == "task_complete"
                                                      ? std::nullopt
                                                      : std::optional<std::string>(last_tool);
      s.withheld_tool = withheld;
      const std::string goal(
          text::trim(text::utf8_prefix_chars(strip_operator_request_heading(s.model_goal), 240)));
      s.transcript.push_back(
          {{"role", "user"},
           {"content",
            fmt::format("Nothing has changed in {} turns{}. Different approach now. The goal is still: {}. "
                        "The next step is: {} This turn must change something on disk (write_file, "
                        "str_replace, or a bash command that moves or copies files); call task_complete "
                        "only once the goal is met.",
                        without_progress,
                        withheld ? ", and " + *withheld + " is not available this turn" : "", goal,
                        next_step_suggestion(s))}});
      log::out(fmt::format("{} plateau strategy change: withheld {} for the next turn; demanded a write",
                           s.iter_prefix(), withheld.value_or("no tool")));
      emit(ports, s,
           {{"type", "op_thinking"},
            {"label",
             "That approach is not moving anything; changing tack and making a real change this turn."}});
    } else {
      std::string written;
      for (const auto& f : s.touched_files())
        written += (written.empty() ? "" : ", ") + fs::path(f).filename().string();
      std::string text = fmt::format(
          "stopped without progress: nothing changed in {} turns, and a change of approach did not help (the "
          "last "
          "turns only ran {})\nwritten: {}",
          without_progress, last_tool.empty() ? "no tool" : last_tool, written.empty() ? "nothing" : written);
      if (s.last_issue) text += "\nlast problem: " + describe_playtest_failures(*s.last_issue);
      log::out(fmt::format(
          "[agent_kernel] PLATEAU END: {} barren turns after the strategy change at iter {}; ending "
          "honestly (files_changed={})",
          without_progress, s.iteration, s.touched_files().size()));
      return finish(ports, s, true, "partial", text, s.last_issue);
    }
  }
  if (without_progress >= s.limits.max_iterations) {
    const std::string problem =
        s.last_issue ? providers::truncate_feedback_middle(*s.last_issue, 700) : std::string("none recorded");
    log::out(fmt::format(
        "[agent_kernel] ITERATION SAFETY BUDGET: completed {}/{} turn(s); plateau_v2={}; terminating "
        "incomplete",
        s.iteration, s.limits.max_iterations, s.limits.plateau_v2));
    return finish(
        ports, s, false, "incomplete",
        fmt::format("MODEL_DIRECTED_BUILD_INCOMPLETE: reached the universal kernel safety budget after {} "
                    "completed iteration(s) without verified completion; last reported problem: {}. No "
                    "success was claimed.",
                    s.iteration, problem),
        s.last_issue,
        fmt::format("Reached the {}-iteration safety budget without verified completion. Stopping honestly "
                    "so queued Operator work can continue.",
                    s.limits.max_iterations));
  }
  s.churn_turns = s.churn_turns == UINT32_MAX ? UINT32_MAX : s.churn_turns + 1;
  return loop_bottom_fresh_attempt(ports, s);
}

// The primary artifact's size and modification time, to tell whether a turn wrote it.
std::optional<std::pair<uintmax_t, fs::file_time_type>> artifact_stamp(const KernelState& s) {
  if (!s.in.primary_artifact) return std::nullopt;
  std::error_code ec;
  const auto size = fs::file_size(*s.in.primary_artifact, ec);
  if (ec) return std::nullopt;
  const auto time = fs::last_write_time(*s.in.primary_artifact, ec);
  if (ec) return std::nullopt;
  return std::pair{size, time};
}

bool is_page_artifact(const KernelState& s) {
  return artifact_exists(s) && gates::is_web_page_path(s.in.primary_artifact);
}

// What a turn did, measured when it closed.
struct TurnFacts {
  size_t written_before = 0;
  uint64_t mutations_before = 0;
  std::optional<std::pair<uintmax_t, fs::file_time_type>> stamp_before;
};

// The non-web ship of a stalled run: the deliverable's syntax check and runs decide "done" or an
// honest "partial". Nothing when the deliverable does not pass its syntax check (the run goes on).
asio::awaitable<std::optional<KernelOutcome>> ship_nonweb_deliverable(KernelPorts& ports, KernelState& s,
                                                                      const fs::path& deliverable) {
  if (!ports.run_nonweb_checks) co_return std::nullopt;
  // Named before it is awaited (g++ 12 destroys the temporaries of a co_await expression twice).
  auto checking = ports.run_nonweb_checks(deliverable, s.model_goal);
  const NonwebRuns runs = co_await std::move(checking);
  if (!runs.syntax_ok) {
    log::out(fmt::format("{} non-web deliverable {} does not pass its syntax check: not shipping",
                         s.iter_prefix(), deliverable.string()));
    co_return std::nullopt;
  }
  const std::string d = deliverable.string();
  const auto known = s.in.run->written_files.snapshot();
  if (std::ranges::find(known, d) == known.end()) s.in.run->written_files.add(d);
  finalize_links(s);
  // The baseline is the primary artifact's: another file has none to go back to.
  const bool is_primary = s.in.primary_artifact && fs::path(*s.in.primary_artifact) == deliverable;
  const bool restored =
      gates::restore_ship_gate_integrity(deliverable, is_primary ? s.artifact_baseline : std::nullopt);
  const NonwebShipVerdict verdict =
      nonweb_ship_verdict(d, runs, restored, s.iteration, s.turns_since_improvement,
                          gates::extract_expected_output_phrases(s.model_goal));
  log::out(fmt::format("{} SHIP ({}) non-web convergence: {} smoke-ok runs_clean={} turns_since_improve={}",
                       s.iter_prefix(), verdict.status, d, verdict.ship_ok, s.turns_since_improvement));
  emit(ports, s,
       {{"type", "op_thinking"},
        {"audience", verdict.ship_ok ? "person" : "panel"},
        {"label", verdict.label}});
  co_return finish(ports, s, true, verdict.status, verdict.text, verdict.convergence_line);
}

// The page check of the page as it is now, with its text.
struct PageCheck {
  PageCheckVerdict verdict;
  std::optional<std::string> text;
};
asio::awaitable<PageCheck> check_page_now(KernelPorts& ports, KernelState& s) {
  PageCheck out{.text = read_text(*s.in.primary_artifact)};
  if (!ports.check_page) {
    out.verdict.reason = "no page checker is installed";
    co_return out;
  }
  auto checking = ports.check_page(*s.in.primary_artifact, s.model_goal);
  PageCheckVerdict verdict = co_await std::move(checking);
  auto driving = with_behaviour_check(ports, s, out.text, std::move(verdict));
  out.verdict = co_await std::move(driving);
  co_return out;
}

// The ladder's loop-bottom site: a no-progress turn on a page that still fails. The failure is the
// run's last issue; the site never reports a touched region, so an unchanged failure climbs one
// rung per three observations. Its top asks for a fresh attempt while one remains, else the best
// attempt ships (the caller takes either up at once).
void loop_bottom_plateau_step(KernelPorts& ports, KernelState& s, const PageCheck& page) {
  std::string errors;
  for (const auto& e : page.verdict.errors) errors += (errors.empty() ? "" : "; ") + e;
  if (page.text)
    keep_if_best(s.attempts,
                 {.content = *page.text, .failures = page.verdict.errors.size(), .failure = errors});
  const std::string failure =
      s.last_issue.value_or("artifact remains broken after a no-progress/perceive-only turn");
  PlateauStep step = step_plateau_ladder(
      s.plateau,
      observe_plateau_failure(s.in.primary_artifact->string(), page.text,
                              "loop-bottom no-progress/perceive-only plateau observation", failure),
      false);
  if (take_ladder_top(s, step)) return;
  note_oracle_rung(s, step);
  const std::string rung(plateau_rung_name(s.plateau.rung));
  if (step.outcome == PlateauStep::Outcome::advanced)
    emit(ports, s,
         {{"type", "op_thinking"},
          {"audience", "panel"},
          {"label",
           "Plateau V2: no-progress while broken advanced the stable-failure ladder to " + rung + "."}});
  else
    emit(ports, s,
         {{"type", "op_thinking"},
          {"label", "Fixing a stuck step - trying a different approach."},
          {"trace_detail", "Plateau V2: " + rung + " repair required for the broken no-progress state."}});
  if (step.brief) s.transcript.push_back({{"role", "user"}, {"content", *step.brief}});
}

// Whether the page renders clean: the render floor's verdict when the node has one, else the page
// check's own.
asio::awaitable<bool> page_renders_clean(KernelPorts& ports, KernelState& s, const PageCheck& page) {
  if (!ports.render_page) co_return page.verdict.outcome == PageCheckVerdict::Outcome::passed;
  const bool canvas = page.text && gates::page_expects_canvas(*page.text);
  auto rendering = ports.render_page(*s.in.primary_artifact, canvas);
  const PageCheckVerdict verdict = co_await std::move(rendering);
  co_return verdict.outcome == PageCheckVerdict::Outcome::passed;
}

// One more repair pass: the ship gate's fault comes back as the next step's brief, and the run's
// stall counts start over.
void begin_repair_pass(KernelPorts& ports, KernelState& s, std::string brief) {
  s.transcript.push_back({{"role", "user"}, {"content", std::move(brief)}});
  s.turns_since_improvement = 0;
  s.failures.stuck_nudges = 0;
  s.plateau_triggers = 0;
  s.repeat_streak = s.perceive_streak = s.no_progress_turns = 0;
  s.clean_finish_nudges = 0;
  reset_plateau_state(s.plateau);
  s.last_progress_at = Clock::now();
  s.last_progress_iteration = s.iteration;
  log::out(fmt::format("{} plateau: feeding my own check's findings back as the next step's brief (try {})",
                       s.iter_prefix(), s.rebrief.total_goes));
  emit(ports, s,
       {{"type", "op_thinking"},
        {"label", "the run's own check found something still wrong; repairing rather than stopping here"}});
}

// The written page put back to its best checked copy (noted in the changed files) and tidied.
bool restore_best_for_ship(KernelState& s) {
  if (!s.in.primary_artifact) return false;
  const bool reverted = restore_best_copy(*s.in.primary_artifact);
  if (artifact_exists(s)) {
    const auto known = s.in.run->written_files.snapshot();
    if (std::ranges::find(known, s.in.primary_artifact->string()) == known.end())
      s.in.run->written_files.add(s.in.primary_artifact->string());
  }
  finalize_links(s);
  return reverted;
}

// A page that renders but whose behaviour never passed, with no improvement for long enough: the
// best copy ships, "done" only for a static page with nothing to try.
KernelOutcome ship_behaviour_plateau(KernelPorts& ports, KernelState& s, bool renders_clean) {
  const bool reverted = restore_best_for_ship(s);
  const std::string problem = behaviour_plateau_problem(s.last_issue, s.turns_since_improvement, reverted);
  const bool is_static = s.best_verification_level == 0 && s.in.primary_artifact &&
                         is_static_page(read_text(*s.in.primary_artifact));
  const std::string name = s.in.primary_artifact && !s.in.primary_artifact->filename().empty()
                               ? s.in.primary_artifact->filename().string()
                               : std::string("the page");
  const PageShip ship = behaviour_plateau_ship(name, s.iteration, is_static, s.last_issue);
  log::out(fmt::format(
      "{} SHIP ({}) web-artifact behavior plateau: renders_clean={} best_score={} "
      "turns_since_improve={}",
      s.iter_prefix(), ship.status, renders_clean, s.best_verification_level, s.turns_since_improvement));
  log_helper_rollup(s);
  emit(ports, s,
       {{"type", "op_thinking"},
        {"audience", "panel"},
        {"label",
         "Behavior/gameplay verification plateaued on a cleanly-rendering artifact; shipping the best honest "
         "partial instead of looping."}});
  s.trajectory_unverified = true;
  return finish(ports, s, true, ship.status, ship.text, problem);
}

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
asio::awaitable<CleanFinish> clean_finish_ship(KernelPorts& ports, KernelState& s, const PageCheck& before) {
  const bool reverted = restore_best_for_ship(s);
  PageCheckVerdict verdict = before.verdict;
  if (reverted) {
    auto checking = check_page_now(ports, s);
    verdict = (co_await std::move(checking)).verdict;
  }
  std::optional<std::string> fault;
  if (verdict.outcome == PageCheckVerdict::Outcome::failed) {
    std::string errors;
    for (const auto& e : verdict.errors) errors += (errors.empty() ? "" : "; ") + e;
    fault = errors.empty() ? std::string("the page check failed") : errors;
  } else if (verdict.outcome == PageCheckVerdict::Outcome::not_run) {
    fault = "the page check could not run: " + verdict.reason;
  }
  // The rest of what the run wrote must pass as it would at completion: the sources parse, the
  // code checks pass and no test the change broke is outstanding. Their refusal texts answer no
  // call, so they stay out of the transcript.
  const ReplyToolCall probe{.id = "clean-finish", .name = "task_complete"};
  if (!fault) {
    if (const std::vector<std::string> owed = owed_status_tools(s); !owed.empty())
      fault = cross_system_owed_reason(owed);
  }
  if (!fault) fault = requested_outputs_missing(s);
  if (!fault && gates::task_is_effect_on_files(s.in.run.get())) {
    const std::optional<FileSortCheck> sorted = parse_file_sort_request(s.model_goal);
    if (sorted && !sorted->missing.empty()) fault = file_sort_progress_text(s.model_goal, *sorted);
  }
  if (!fault) {
    if (auto blocked = ledger_completion_step(s.ledger)) fault = blocked->first;
  }
  if (!fault) {
    auto parsing = written_sources_parse(ports, s, probe);
    if (!co_await std::move(parsing)) fault = s.last_issue.value_or("a written file does not parse");
  }
  // The finished page must pass what a completion claim must pass: a control whose handler throws
  // when it is used is not shipped as working because the page loads cleanly.
  if (!fault) {
    auto finishing = finished_artifact_gate(ports, s, probe);
    if (!co_await std::move(finishing)) fault = s.last_issue.value_or("the finished page does not work");
  }
  if (!fault) {
    auto verifying = verify_completion_code(ports, s, probe);
    if (!co_await std::move(verifying)) fault = s.last_issue.value_or("code verification failed");
  }
  if (!fault && s.tests.verdict && s.tests.verdict->blocks())
    fault = describe_tests_verdict(*s.tests.verdict);
  // Last, the ship gate's own look at the finished page, as at an accepted completion: its links
  // and routes, the backend beside it, the behaviour verdict of a page with a contract and the
  // look of a plain page in the browser.
  if (!fault) {
    ShipGatePorts gate_ports = ports.ship_checks;
    gate_ports.request_makes_game = request_makes_game(s.model_goal, s.in.run->request_read());
    // Its extra checks stand on a behaviour check that passed during the run.
    auto gating = run_ship_gate(gate_ports, s.in.primary_artifact, s.best_verification_level >= 2);
    const gates::ShipGateOutcome gate = co_await std::move(gating);
    if (gate.status != "done") fault = gate.reason.value_or("the ship gate refused the page");
  }
  s.pending_tool_results = json::array();
  if (std::optional<std::string> brief = next_completion_rebrief(fault, s.rebrief)) {
    begin_repair_pass(ports, s, std::move(*brief));
    co_return CleanFinish{.repairing = true};
  }
  const bool done = !fault;
  const std::string problem =
      fault.value_or(s.last_issue.value_or("behaviour check: did not reach a verified pass"));
  if (!done && s.limits.plateau_v2) {
    s.last_issue = problem;
    log::out(fmt::format("{} plateau_v2 blocked count-based partial ship: {}", s.iter_prefix(), problem));
    emit(ports, s,
         {{"type", "op_thinking"},
          {"audience", "panel"},
          {"label",
           "Plateau V2: final verification downgraded this to partial, so count-based shipping is blocked; "
           "continuing the signature ladder."}});
    s.transcript.push_back({{"role", "user"}, {"content", blocked_count_ship_message(problem)}});
    co_return CleanFinish{.blocked = true};
  }
  std::string text = clean_finish_text(done, s.iteration, problem, reverted);
  publish_ship(s, done ? "done" : "partial", text, "finished", done ? std::nullopt : std::optional(problem),
               reverted, done);
  if (done && ports.git_checkpoint) {
    auto checkpointing = ports.git_checkpoint(s.model_goal, s.touched_files());
    text += co_await std::move(checkpointing);
  }
  const std::string status = done ? "done" : "partial";
  log::out(fmt::format("{} SHIP ({}) best_score={} turns_since_improve={}", s.iter_prefix(), status,
                       s.best_verification_level, s.turns_since_improvement));
  log_helper_rollup(s);
  // A clean finish keeps the task's resume state.
  s.keep_resume_state = true;
  co_return CleanFinish{.outcome = finish(ports, s, true, status, text, done ? std::nullopt : fault,
                                          (done ? "✓ " : "⚠ ") + text)};
}

// A verdict's failure as one line: its errors, else its reason.
std::string verdict_failure_text(const PageCheckVerdict& verdict) {
  std::string errors;
  for (const auto& e : verdict.errors) errors += (errors.empty() ? "" : "; ") + e;
  return errors.empty() ? verdict.reason : errors;
}

// The developer's look at a written page: the render floor, on a page that renders the game's play
// probe or the app's core feature, and the browser inspection, composed as the evidence message.
asio::awaitable<std::string> developer_look(KernelPorts& ports, KernelState& s, const fs::path& page,
                                            const std::string& text) {
  const std::string primary = page.string();
  // The render floor, and on a page that renders the game's play probe or the app's core feature.
  auto rendering = ports.render_page(page, gates::page_expects_canvas(text));
  const PageCheckVerdict rendered = co_await std::move(rendering);
  std::optional<std::string> failure;
  if (rendered.outcome == PageCheckVerdict::Outcome::failed)
    failure = verdict_failure_text(rendered);
  else if (rendered.outcome == PageCheckVerdict::Outcome::not_run)
    failure = "render could not be verified (" + rendered.reason + ")";
  if (!failure && gates::is_keyboard_realtime_game(text) && ports.play_page) {
    auto playing = ports.play_page(page);
    const PageCheckVerdict played = co_await std::move(playing);
    if (played.outcome == PageCheckVerdict::Outcome::failed)
      failure = "GAME NOT PLAYABLE - " + verdict_failure_text(played);
  } else if (!failure && !gates::is_keyboard_realtime_game(text) && ports.behaviour_page) {
    const std::string request = s.in.raw_goal;
    auto trying = ports.behaviour_page(page, request);
    const PageCheckVerdict tried = co_await std::move(trying);
    if (tried.outcome == PageCheckVerdict::Outcome::failed) failure = verdict_failure_text(tried);
  }
  std::string inspection = "browser_inspect is not available here";
  if (ports.execute_tool) {
    auto inspecting = ports.execute_tool(child_context(s.in.run), "browser_inspect", {{"url", primary}});
    inspection = co_await std::move(inspecting);
  }
  // The render's screenshot, looked at for the request by the vision model: advice that never
  // blocks completion.
  std::optional<std::string> advice;
  std::error_code ec;
  if (rendered.screenshot && ports.review_screenshot && fs::is_regular_file(*rendered.screenshot, ec)) {
    auto reviewing = ports.review_screenshot(*rendered.screenshot, s.in.raw_goal);
    advice = co_await std::move(reviewing);
    if (advice && text::trim(*advice).empty()) advice.reset();
  }
  co_return developer_evidence_text(inspection, failure, advice);
}

// The shared deterministic rewrite of the page, written when it changed anything: what it fixed,
// joined for the log and the label. The fix is kept for the build's report (each once), and the
// churn breaker learns the text it started from, so a model that writes that text again is told
// the file already holds it instead of undoing the repair.
std::optional<std::string> apply_page_repair(KernelState& s, const fs::path& page, std::string_view hint) {
  std::optional<PageRepair> repair = repair_page_deterministically(page, hint);
  if (!repair) return std::nullopt;
  std::string list = fmt::format("{}", fmt::join(repair->fixes, "; "));
  s.churn.repaired_from[page.string()] = std::move(repair->before);
  std::string note = "deterministic web repair: " + list;
  if (std::ranges::find(s.page_repairs, note) == s.page_repairs.end())
    s.page_repairs.push_back(std::move(note));
  return list;
}

// After a turn that wrote the page, the kernel looks at it as a developer would: the light render
// check (with the game's play probe or the app's core feature), the browser inspection, then the
// behaviour check of a page that renders. A Node server beside the artifact is booted instead of
// the render look (also after a write of another file there), and the page's behaviour check
// still follows. What it saw reaches the model as one message with the instruction that fits, the
// earlier such messages leave the transcript, the verification level is noted, and a failure
// counts towards the same-error escalation or the failure-signature ladder. Nothing without a
// render check or a backend check on this node.
asio::awaitable<void> after_turn_page_check(KernelPorts& ports, KernelState& s,
                                            const std::vector<ReplyToolCall>& calls, const TurnFacts& facts) {
  if (!s.in.primary_artifact) co_return;
  const std::string primary = s.in.primary_artifact->string();
  bool wrote_primary = false;
  bool wrote_other = false;
  for (const ReplyToolCall& c : calls) {
    if (!is_write_family_tool(c.name) || !c.arguments.contains("path") || !c.arguments["path"].is_string())
      continue;
    const std::string path = c.arguments["path"].get<std::string>();
    if (path.empty()) continue;
    if (path == primary || primary.ends_with(path) || path.ends_with(primary))
      wrote_primary = true;
    else
      wrote_other = true;
  }
  wrote_primary = wrote_primary && artifact_stamp(s) && artifact_stamp(s) != facts.stamp_before;
  const fs::path folder = s.in.primary_artifact->parent_path();
  const bool backend_folder = ports.backend_evidence && checks::has_node_project_files(folder);
  if (!wrote_primary && !(wrote_other && backend_folder)) co_return;
  const bool is_page = is_page_artifact(s);
  std::optional<BackendEvidence> backend;
  if (backend_folder) {
    auto booting = ports.backend_evidence(folder);
    backend = co_await std::move(booting);
    // A page's own script named like a server entry (app.js, main.js) is no backend: the page
    // itself is looked at, or its render evidence would be lost for a note about servers.
    if (backend && !backend->ran && is_page) backend.reset();
  }
  const fs::path page = *s.in.primary_artifact;
  // The page's deterministic repairs come before anyone looks at it: the same rewrite the page
  // build runs, so what the look sees is what the build would ship.
  if (is_page)
    if (const std::optional<std::string> list =
            apply_page_repair(s, page, pre_check_repair_hint(s.last_issue))) {
      log::out(fmt::format("{} deterministic web auto-repair applied: {}", s.iter_prefix(), *list));
      emit(ports, s,
           {{"type", "op_thinking"},
            {"label", "Auto-repaired the page deterministically (" + *list + ") before checking it."}});
    }
  if (!backend && (!is_page || !ports.render_page)) co_return;
  std::string text = is_page ? read_text(page).value_or("") : std::string();

  std::string evidence;
  PageFeedbackState state;
  if (backend) {
    evidence = backend_evidence_text(*backend);
    state.signature = backend_failure_signature(*backend);
    state.page_check_failed = !state.signature.empty();
  } else {
    auto looking = developer_look(ports, s, page, text);
    evidence = co_await std::move(looking);
    state.page_check_failed = evidence.find("Light render check FAILED") != std::string::npos;
    state.signature = evidence_failure_signature(evidence);
    // A page the look found broken gets one more deterministic repair aimed at the reported error;
    // when the repaired page passes the finished-artifact checks the failure is over, while the
    // message still shows what the look saw.
    if (state.page_check_failed)
      if (const std::optional<std::string> list =
              apply_page_repair(s, page, error_repair_hint(state.signature))) {
        log::out(fmt::format("{} error-driven deterministic repair: {}", s.iter_prefix(), *list));
        emit(ports, s,
             {{"type", "op_thinking"},
              {"label", "Auto-fixed a render error deterministically (" + *list + ")."}});
        gates::TargetArtifactChecks checks{.render = ports.render_page,
                                           .playability = ports.play_page,
                                           .behaviour = ports.behaviour_page,
                                           .code_check = ports.code_check_file,
                                           .run_script = ports.run_script,
                                           .backend_run_check = ports.backend_run_check,
                                           .repeats = &s.in.run->repeat_counts};
        const std::string request = s.in.raw_goal;
        const std::optional<fs::path> target = page;
        const std::optional<std::string> still =
            co_await gates::check_target_artifact(checks, target, request);
        if (!still) state.page_check_failed = false;
        // The behaviour check reads the page as the repair left it.
        text = read_text(page).value_or("");
      }
  }
  if (is_page && !state.page_check_failed && !text::trim(text).empty()) {
    const bool is_game =
        request_makes_game(s.model_goal, s.in.run->request_read()) || gates::is_keyboard_realtime_game(text);
    const bool hooks = text.find("__sivoSelfTest") != std::string::npos ||
                       text.find("__sivoState") != std::string::npos ||
                       text.find("__sivoActions") != std::string::npos;
    PageCheckVerdict verdict;
    bool checked = false;
    if (!is_game && !hooks && ports.check_page) {
      const std::string request = s.model_goal;
      auto checking = ports.check_page(page, request);
      verdict = co_await std::move(checking);
      checked = true;
      if (verdict.outcome == PageCheckVerdict::Outcome::failed)
        emit(ports, s,
             {{"type", "op_thinking"},
              {"label",
               fmt::format("page check: {} defect(s) to fix", std::max<size_t>(verdict.errors.size(), 1))}});
      else if (verdict.outcome == PageCheckVerdict::Outcome::not_run)
        emit(ports, s,
             {{"type", "op_thinking"}, {"label", "page check: could not run here - unchecked, not clean"}});
    } else if ((is_game || hooks) && ports.check_behaviour) {
      auto checking = ports.check_behaviour(page, is_game);
      verdict = co_await std::move(checking);
      checked = true;
      if (verdict.outcome == PageCheckVerdict::Outcome::failed)
        emit(
            ports, s,
            {{"type", "op_thinking"},
             {"label",
              "Behavior/play verification FAILED - the artifact renders but does not actually work; not done "
              "until fixed."}});
      else if (verdict.outcome == PageCheckVerdict::Outcome::not_run)
        emit(ports, s,
             {{"type", "op_thinking"},
              {"label",
               "Behavior verifier could not run (infra) after retries - treating as UNVERIFIED, not a pass; "
               "will not ship as done."}});
    }
    if (checked && verdict.outcome == PageCheckVerdict::Outcome::failed) {
      state.page_check_failed = state.behaviour_failed = true;
      state.signature = verdict_failure_text(verdict);
      if (state.signature.empty()) state.signature = "the page check failed";
    } else if (checked && verdict.outcome == PageCheckVerdict::Outcome::not_run) {
      state.behaviour_unverified = true;
    }
  }
  // A server that was booted and failed is as broken as a page that does not render.
  const bool backend_failed = backend && backend->ran && !backend->ok;
  const bool render_ok = evidence.find("Light render check FAILED") == std::string::npos && !backend_failed;
  if (state.page_check_failed)
    s.last_issue = state.signature;
  else
    s.last_issue.reset();
  // A file that is no page is measured by its own code checks; only a server that failed counts.
  if (is_page || backend_failed)
    note_verification_level(
        s, !render_ok                                                                          ? 0
           : (state.behaviour_failed || state.behaviour_unverified || state.page_check_failed) ? 1
                                                                                               : 2);

  emit(
      ports, s,
      {{"type", "tool_result"},
       {"tool", "perceive_artifact"},
       {"scope", "agent_kernel"},
       {"execution_outcome", state.page_check_failed      ? "failure"
                             : state.behaviour_unverified ? "not_run"
                                                          : "success"},
       {"result", tools::format_tool_result_for_model(providers::truncate_feedback_middle(evidence, 1200))}});
  json kept = json::array();
  for (auto& m : s.transcript)
    if (!is_stale_page_feedback(m)) kept.push_back(std::move(m));
  s.transcript = std::move(kept);
  // A failed server's evidence already names its failure; the behaviour paragraph is for a page.
  std::string body = backend_failed ? evidence : page_feedback_body(evidence, state);
  if (state.page_check_failed) {
    auto auditing = run_domain_oracle(ports, s, state.signature);
    body += (co_await std::move(auditing)).value_or("");
  }
  // The backend's evidence carries its own instruction; a page's instruction is about the page.
  s.transcript.push_back(
      {{"role", "user"}, {"content", is_page ? body + "\n" + page_feedback_instruction(state) : body}});

  if (!state.page_check_failed) {
    s.same_error_streak = s.failed_verifications = 0;
    s.churn_turns = 0;
    s.last_failure_class.reset();
    reset_plateau_state(s.plateau);
    co_return;
  }
  s.failed_verifications = saturating_add(s.failed_verifications, 1);
  const std::string failure_class = failure_class_text(state.signature);
  s.same_error_streak = s.last_failure_class == failure_class ? saturating_add(s.same_error_streak, 1) : 1;
  s.last_failure_class = failure_class;
  if (s.limits.plateau_v2 && is_page) {
    climb_plateau_ladder(ports, s, text, 1, state.signature);
    co_return;
  }
  if (const std::optional<std::string> escalation =
          same_error_escalation(state.signature, s.same_error_streak)) {
    s.transcript.push_back({{"role", "user"}, {"content", *escalation}});
    log::out(fmt::format("{} same-error escalation (streak={}, failed_writes={}): {}", s.iter_prefix(),
                         s.same_error_streak, s.failed_verifications, failure_class));
    emit(
        ports, s,
        {{"type", "op_thinking"},
         {"label", fmt::format("Stuck on the same error {}× - escalating: try a different approach or ship a "
                               "working simpler version.",
                               s.same_error_streak)}});
  }
}

// What a turn with tool calls means for the run before its artifact is looked at: a requested
// receipt that carries its marker ends the run "done"; a primary file gone right after its write is
// asked for again (the turn ends there); a written file that is no page is shown back by its first
// and last lines, and its automatic code checks measure its level.
struct AfterReply {
  std::optional<KernelOutcome> ended;
  bool turn_over = false;
};
asio::awaitable<AfterReply> after_reply_steps(KernelPorts& ports, KernelState& s,
                                              const std::vector<ReplyToolCall>& calls,
                                              const TurnFacts& facts) {
  if (const std::optional<std::string> note =
          receipt_floor_note(s.model_goal, s.touched_files(), s.env->get("HOME").value_or(""))) {
    finalize_links(s);
    std::string text = *note + fmt::format(" (built and verified - {} {}).", s.iteration,
                                           s.iteration == 1 ? "step" : "steps");
    if (ports.git_checkpoint) {
      auto checkpointing = ports.git_checkpoint(s.model_goal, s.touched_files());
      text += co_await std::move(checkpointing);
    }
    co_return AfterReply{.ended = finish(ports, s, true, "done", text, std::nullopt, "✓ " + text)};
  }
  if (!s.in.primary_artifact) co_return AfterReply{};
  const std::string primary = s.in.primary_artifact->string();
  const bool wrote_primary = std::ranges::any_of(calls, [&](const ReplyToolCall& c) {
    if (!is_write_family_tool(c.name) || !c.arguments.contains("path") || !c.arguments["path"].is_string())
      return false;
    const std::string path = c.arguments["path"].get<std::string>();
    return !path.empty() && (path == primary || primary.ends_with(path) || path.ends_with(primary));
  });
  if (wrote_primary && !artifact_exists(s)) {
    log::out(fmt::format(
        "{} WARNING: primary artifact {} VANISHED after write (likely a git op wiped an untracked "
        "file - build dir must not be a git worktree). Asking the model to rewrite it.",
        s.iter_prefix(), primary));
    emit(ports, s,
         {{"type", "op_thinking"},
          {"label", "The generated file " + primary + " disappeared after it was written - rewriting it."}});
    s.transcript.push_back({{"role", "user"}, {"content", vanished_artifact_message(primary)}});
    s.last_issue = "primary artifact missing after write";
    log::out(s.iter_prefix() + " turn done (artifact vanished; requested rewrite)");
    co_return AfterReply{.turn_over = true};
  }
  const bool artifact_written = artifact_stamp(s) != facts.stamp_before && artifact_stamp(s).has_value();
  const std::string ext = text::ascii_lower(s.in.primary_artifact->extension().string());
  if (!artifact_written || ext == ".html" || ext == ".htm") co_return AfterReply{};
  if (const std::optional<std::string> text = read_text(*s.in.primary_artifact))
    s.transcript.push_back(
        {{"role", "user"},
         {"content", written_file_check_message(s.in.primary_artifact->filename().string(), *text)}});
  if (ports.code_check_file) {
    auto checking = ports.code_check_file(*s.in.primary_artifact);
    const std::optional<std::string> failure = co_await std::move(checking);
    const int32_t level = failure ? 0 : 1;
    if (level > s.best_code_check_level) {
      s.best_code_check_level = level;
      s.turns_since_improvement = 0;
      s.improved_this_turn = true;
    }
  }
  co_return AfterReply{};
}

// The turn's end: whether it moved the work forward (a file changed, or it only looked, or it
// repeated the last turn), and when it did not, a convergence check: a stalled deliverable that
// is not a page is shipped on its runs; otherwise the model is told to fix or finish.
asio::awaitable<std::optional<KernelOutcome>> turn_end_check(KernelPorts& ports, KernelState& s,
                                                             const std::vector<ReplyToolCall>& calls,
                                                             const TurnFacts& facts) {
  static const std::set<std::string, std::less<>> kPerceive = {"browser_inspect", "browser_screenshot",
                                                               "tool_search", "read_file", "list_files"};
  const bool artifact_written = artifact_stamp(s) != facts.stamp_before && artifact_stamp(s).has_value();
  const bool wrote = std::ranges::any_of(
      calls, [](const ReplyToolCall& c) { return c.name == "write_file" || c.name == "str_replace"; });
  // A successful edit of a file the run had written already is a change too, not only a new one.
  s.files_changed_this_turn = artifact_written ||
                              (s.in.run->written_files.size() > facts.written_before && wrote) ||
                              (s.successful_mutations > facts.mutations_before && wrote);
  s.perceive_only_turn =
      !s.files_changed_this_turn && !calls.empty() &&
      std::ranges::all_of(calls, [&](const ReplyToolCall& c) { return kPerceive.contains(c.name); });
  std::string names, arguments;
  for (const auto& c : calls) {
    names += (names.empty() ? "" : ",") + c.name;
    arguments += (arguments.empty() ? "" : ";") + c.arguments.dump();
  }
  const std::string fingerprint = names + "|" + arguments;
  s.repeat_streak = !s.files_changed_this_turn && s.action_fingerprint == fingerprint
                        ? saturating_add(s.repeat_streak, 1)
                        : 0;
  s.action_fingerprint = fingerprint;
  const bool looked_twice = s.perceive_only_turn && s.perceive_streak != 0;
  s.perceive_streak = s.perceive_only_turn ? saturating_add(s.perceive_streak, 1) : 0;
  if (s.files_changed_this_turn) {
    s.no_progress_turns = 0;
    s.failures.stuck_nudges = 0;
  } else {
    // A turn answered from the read cache weighs as many turns as it had hits.
    s.no_progress_turns =
        saturating_add(s.no_progress_turns, std::max<uint32_t>(1, s.reads.hits_this_turn()));
  }
  if (!s.improved_this_turn) s.turns_since_improvement = saturating_add(s.turns_since_improvement, 1);

  const bool triggered = looked_twice || s.no_progress_turns >= 2 || s.repeat_streak >= 2 ||
                         s.turns_since_improvement >= 10 ||
                         (s.turns_since_improvement >= 2 && s.best_verification_level >= 2);
  if (triggered) {
    bool renders_clean = false;
    bool keep_working = true;
    std::string audit;  // the self-test oracle's advice on a failing self-test
    if (is_page_artifact(s)) {
      // The page as it is (a verdict for unchanged content is reused); one that still fails climbs
      // the failure-signature ladder, and its top ends the check with a fresh attempt or a ship.
      const PageCheck page = co_await check_page_now(ports, s);
      const bool behaviour_passed = page.verdict.outcome == PageCheckVerdict::Outcome::passed;
      auto rendering = page_renders_clean(ports, s, page);
      renders_clean = co_await std::move(rendering);
      note_verification_level(s, page_verification_level(renders_clean, behaviour_passed));
      if (page.verdict.outcome == PageCheckVerdict::Outcome::failed) {
        std::string errors;
        for (const auto& e : page.verdict.errors) errors += (errors.empty() ? "" : "; ") + e;
        // What the check found is the run's outstanding problem, so a stop names it.
        if (!errors.empty()) s.last_issue = errors;
        auto auditing = run_domain_oracle(ports, s, errors);
        audit = (co_await std::move(auditing)).value_or("");
      }
      if (!renders_clean && s.limits.plateau_v2 && !s.files_changed_this_turn) {
        loop_bottom_plateau_step(ports, s, page);
        co_await consult_domain_oracle(ports, s, true);
        if (s.ship_best || s.fresh_attempt_brief) {
          auto laddering = after_turn_ladder(ports, s);
          co_return co_await std::move(laddering);
        }
      }
      switch (page_convergence(renders_clean, s.best_verification_level, s.turns_since_improvement,
                               nonweb_ship_plateau_turns(*s.env), !s.touched_files().empty())) {
        case PageConvergence::behaviour_plateau:
          co_return ship_behaviour_plateau(ports, s, renders_clean);
        case PageConvergence::clean_finish: {
          // A page its test-first acceptance drive refused is not shipped as the clean finish (the
          // finish would put back the best-looking copy, the very page that failed): the model is
          // told to claim completion, which drives the page as it now stands again.
          if (s.last_test_first_failure) {
            log::out(fmt::format("{} clean finish held: the test-first acceptance check still fails: {}",
                                 s.iter_prefix(), *s.last_test_first_failure));
            s.last_issue = *s.last_test_first_failure;
            break;
          }
          s.clean_finish_nudges = saturating_add(s.clean_finish_nudges, 1);
          auto shipping = clean_finish_ship(ports, s, page);
          CleanFinish finished = co_await std::move(shipping);
          if (finished.outcome) co_return std::move(finished.outcome);
          if (finished.repairing) co_return std::nullopt;
          keep_working = finished.blocked;
          break;
        }
        case PageConvergence::keep_working:
          break;
      }
    } else if (s.turns_since_improvement >= nonweb_ship_plateau_turns(*s.env)) {
      if (const auto deliverable =
              pick_nonweb_deliverable(s.in.primary_artifact, s.touched_files(), s.model_goal)) {
        std::optional<KernelOutcome> shipped = co_await ship_nonweb_deliverable(ports, s, *deliverable);
        if (shipped) co_return shipped;
      }
    }
    if (keep_working) {
      s.clean_finish_nudges = 0;
      s.failures.stuck_nudges = saturating_add(s.failures.stuck_nudges, 1);
    }
    const std::string problem = s.last_issue.value_or("the outstanding render/behavior problem");
    const bool moves_files =
        gates::task_is_effect_on_files(s.in.run.get()) && plan_file_sort_effect(s.model_goal).has_value();
    std::string nudge =
        moves_files
            ? "This task changes files on disk, not a page. Do it with the bash tool: make the folder (mkdir "
              "-p) and "
              "move or copy the files (mv / cp; forward slashes work on Windows), check with bash (ls), then "
              "call "
              "task_complete and say how many files and where they are. Do not write scripts or pages."
        : renders_clean ? "You have already inspected this and it renders with no console/page errors. If it "
                          "meets the goal, "
                          "call task_complete NOW. If something is genuinely wrong, change it with "
                          "write_file/str_replace - do "
                          "NOT inspect again."
        : s.failures.stuck_nudges >= 2
            ? "STOP re-inspecting (perceive_artifact / browser_inspect / read). To fix \"" + problem +
                  "\": either web_search how to implement it correctly and apply what you find, or call "
                  "write_file "
                  "NOW with the COMPLETE corrected file. Re-implement the broken part a DIFFERENT, simpler "
                  "way. "
                  "Only a web_search or a write counts this turn - no more inspecting."
            : "You are repeating the same step without progress. Either FIX the artifact with "
              "write_file/str_replace "
              "to address the outstanding problem, or - if the goal is genuinely met - call task_complete. "
              "Do NOT "
              "repeat the same inspection.";
    // An artifact that still does not render clean gets the build steerer's one suggestion: its
    // tool is the only write the next turn is offered.
    if (!renders_clean && ports.steer_build && agentic_steer_enabled(*s.env)) {
      SteerInput asked{.request = s.model_goal,
                       .files = s.touched_files(),
                       .steps = recent_tool_call_digest(s.transcript),
                       .last_detail = s.last_issue,
                       .session_id = std::string(text::trim(s.in.run->session_key))};
      auto asking = ports.steer_build(std::move(asked));
      const std::optional<SteerSuggestion> steer = co_await std::move(asking);
      if (const std::optional<ConvergenceSteer> steered =
              convergence_steer(steer, s.touched_files(), s.model_goal)) {
        s.forced_next_tool = steered->forced_tool;
        nudge += "\n" + steered->line;
        log::out(
            fmt::format("{} build steerer: required next tool {}", s.iter_prefix(), steered->forced_tool));
      }
    }
    log::out(
        fmt::format("{} convergence nudge (repeat={}, perceive_streak={}, no_progress={}, renders_clean={}, "
                    "clean_finish_nudges={})",
                    s.iter_prefix(), s.repeat_streak, s.perceive_streak, s.no_progress_turns, renders_clean,
                    s.clean_finish_nudges));
    s.transcript.push_back({{"role", "user"}, {"content", nudge + audit}});
    s.repeat_streak = s.perceive_streak = s.no_progress_turns = 0;
  }
  log::out(fmt::format("{} turn done (tools_used={}, wrote_artifact={}, perceive_only={}, history_msgs={})",
                       s.iter_prefix(), calls.size(), s.files_changed_this_turn, s.perceive_only_turn,
                       s.transcript.size()));
  // A file-moving request whose files are all in place is done, whether or not the model says so.
  if (gates::task_is_effect_on_files(s.in.run.get())) {
    const std::optional<FileSortCheck> sorted = parse_file_sort_request(s.in.raw_goal);
    if (sorted && !sorted->in_destination.empty() && sorted->missing.empty()) {
      const std::string verb =
          text::ascii_lower(strip_operator_request_heading(s.in.raw_goal)).find("move") != std::string::npos
              ? "moved"
              : "copied";
      std::string names;
      for (const auto& n : sorted->in_destination) names += (names.empty() ? "" : ", ") + n;
      const std::string summary =
          fmt::format("{} {} .{} file(s) into {}: {}", verb, sorted->in_destination.size(), sorted->kinds,
                      sorted->destination, names);
      log::out(fmt::format("{} effect satisfied ({} files in {}): finishing", s.iter_prefix(),
                           sorted->in_destination.size(), sorted->destination));
      co_return finish(ports, s, true, "done", summary, std::nullopt);
    }
  }
  co_return std::nullopt;
}

}  // namespace

json kernel_tool_definitions() {
  json out = json::array();
  for (auto& def : build_loop_tool_schemas())
    if (has_tool_body(def.value("name", ""))) out.push_back(std::move(def));
  // The kernel answers a tool search itself.
  if (const std::optional<json> search = tools::native_tool_definition("tool_search"))
    out.push_back(kernel_form_of_schema(*search));
  out.push_back(
      {{"name", "bash"},
       {"description",
        "Run one shell command in the build folder (screened; outward or destructive commands ask first)."},
       {"input_schema",
        {{"type", "object"},
         {"properties", {{"command", {{"type", "string"}}}}},
         {"required", json::array({"command"})},
         {"additionalProperties", false}}}});
  out.push_back(
      {{"name", "task_complete"},
       {"description",
        "Declare the goal achieved. The kernel checks the deliverable before it accepts; a refusal says "
        "what is still wrong."},
       {"input_schema",
        {{"type", "object"},
         {"properties", {{"summary", {{"type", "string"}, {"description", "one sentence: what was made"}}}}},
         {"required", json::array({"summary"})},
         {"additionalProperties", false}}}});
  return out;
}

json run_finished_event(const KernelRunRecord& record, const Env& env) {
  json event = {{"type", "op_run_finished"},
                {"scope", "model_directed_build_loop"},
                {"status", record.status},
                {"summary", providers::truncate_feedback_middle(record.summary, 900)},
                {"turns", record.turns},
                {"last_run_and_verify_failure",
                 record.last_failure ? json(providers::truncate_feedback_middle(*record.last_failure, 700))
                                     : json(nullptr)},
                {"files_changed", record.files_changed}};
  if (record.contract) event["required_artifacts"] = *record.contract;
  if (!gates::rich_final_report_enabled(env)) return event;
  // The report composed for the closing words when the run rendered one, else one composed from
  // the record itself. The record is made on the kernel's task, so the report's Python compile
  // check is not run here.
  std::optional<gates::RichFinalReport> report = gates::stored_final_report(record.summary);
  if (!report) {
    std::vector<std::string> failures;
    if (record.last_failure)
      failures.push_back(providers::truncate_feedback_middle(*record.last_failure, 700));
    report = gates::compose_run_summary({.summary = record.summary,
                                         .changed_paths = record.files_changed,
                                         .issue_lines = failures,
                                         .evidence_paths = record.files_changed,
                                         .status_hint = record.status},
                                        [](const std::string&) { return std::nullopt; });
  }
  event["final_report"] = gates::rich_final_report_json(*report);
  // The contract's required checks join the report's verification.
  const json* checks =
      record.contract && record.contract->is_object() && record.contract->contains("required_checks")
          ? &(*record.contract)["required_checks"]
          : nullptr;
  if (checks != nullptr && checks->is_array() && contract_ledger_v2_enabled(env) &&
      event["final_report"].is_object() && event["final_report"].contains("verification") &&
      event["final_report"]["verification"].is_array()) {
    for (const auto& c : *checks) {
      const std::string name = c.is_object() && c.contains("name") && c["name"].is_string()
                                   ? c["name"].get<std::string>()
                                   : std::string("required check");
      const bool satisfied = c.is_object() && c.contains("satisfied") && c["satisfied"] == json(true);
      const std::string command = c.is_object() && c.contains("command") && c["command"].is_string()
                                      ? c["command"].get<std::string>()
                                      : std::string();
      const std::string detail =
          !command.empty() ? (satisfied ? "Required verifier command passed: `" + command + "`."
                                        : "Required verifier command has not passed yet: `" + command + "`.")
                           : (satisfied ? "Required contract check was satisfied."
                                        : "Required contract check is not yet satisfied.");
      event["final_report"]["verification"].push_back(
          {{"label", "Contract check: " + name}, {"ok", satisfied}, {"detail", detail}});
    }
  }
  return event;
}

asio::awaitable<KernelOutcome> run_agent_kernel(KernelPorts& ports, KernelRequest request) {
  KernelState s;
  s.in = std::move(request);
  if (!s.in.run) s.in.run = make_run_context(kOwnerAccountId, s.in.raw_goal);
  s.env = ports.env ? ports.env : &ProcessEnv::instance();
  s.run_notes_file = ports.run_notes_file;
  // An interrupted attempt's notes join the goal message, so the run continues from them; they are
  // read before this run notes its own plan, which is no earlier attempt.
  const std::string notes_block =
      s.run_notes_file ? interrupted_notes_block(*s.run_notes_file) : std::string();
  // The step list: the run's own plan for this request, else what an interrupted run's notes left.
  if (ports.plan_steps) s.steps = gates::parse_todo_items(ports.plan_steps());
  if (s.steps.empty() && s.run_notes_file) {
    s.steps = steps_from_run_notes(*s.run_notes_file);
    if (!s.steps.empty())
      log::out(fmt::format("[agent_kernel] step list restored from the interrupted run's notes: {} step(s)",
                           s.steps.size()));
  }
  s.model_goal = goal_with_expected_features(
      s.in.raw_goal.find("## Operator request") != std::string::npos
          ? std::string(text::trim(strip_operator_request_heading(s.in.raw_goal)))
          : s.in.raw_goal,
      ports.expected_features ? ports.expected_features() : std::vector<std::string>{});
  if (!s.steps.empty()) {
    log::out(
        fmt::format("[agent_kernel] step list seeded from the run's own plan: {} step(s)", s.steps.size()));
    if (s.run_notes_file)
      for (const auto& step : s.steps) append_run_note(*s.run_notes_file, "plan", step.content);
    emit(ports, s, {{"type", "op_todo_update"}, {"todos", gates::serialize_todo_items(s.steps)}});
  }
  if (s.in.primary_artifact && s.in.primary_artifact->has_parent_path())
    s.target_folder = s.in.primary_artifact->parent_path();
  log::out(fmt::format("[agent_kernel] ENTER raw_goal_len={} model_goal_len={} primary_artifact={} model={}",
                       s.in.raw_goal.size(), s.model_goal.size(),
                       s.in.primary_artifact ? s.in.primary_artifact->string() : std::string("none"),
                       s.in.model));
  if (s.in.run->is_cancelled()) co_return finish_cancelled(ports, s);
  // A request that only moves or copies a kind of file into a folder is carried out here, with no
  // model turn; only for the device owner's own runs, since it moves files outside any sandbox.
  if (gates::task_is_effect_on_files(s.in.run.get()) && s.in.run->origin == RunOrigin::owner) {
    if (const std::optional<FileSortPlan> plan = plan_file_sort_effect(s.model_goal)) {
      if (const std::optional<FileSortResult> sorted = run_direct_file_sort(*plan)) {
        for (const auto& path : sorted->placed) s.in.run->written_files.add(path);
        emit(ports, s, {{"type", "op_thinking"}, {"label", sorted->summary}});
        co_return finish(ports, s, true, "done", sorted->summary, std::nullopt);
      }
    }
  }
  note_unlocked_artifact_goal(ports, s);
  // The lane that serves the model; none means the run ends here, with no other model tried.
  s.resolved_model_port = s.in.model_port;
  if (ports.resolve_model_port) {
    auto resolving = ports.resolve_model_port(s.in.model, s.in.model_port);
    Result<uint16_t> port = co_await std::move(resolving);
    if (!port) {
      const std::string error = port.error().message;
      log::out("[agent_kernel] MODEL-SELECT ERROR (no silent fallback): " + error);
      emit(ports, s, {{"type", "op_error"}, {"label", error}});
      co_return finish(ports, s, false, "error", error, std::nullopt);
    }
    if (*port != s.in.model_port)
      log::out(fmt::format("[agent_kernel] resolved lane for '{}': port {} -> {}", s.in.model,
                           s.in.model_port, *port));
    s.resolved_model_port = *port;
  }
  if (s.in.run->is_cancelled()) co_return finish_cancelled(ports, s);
  if (s.target_folder) {
    std::error_code ec;
    fs::create_directories(*s.target_folder, ec);
    if (ec) {
      co_return finish(ports, s, false, "error", "could not create target directory: " + ec.message(),
                       std::nullopt);
    }
  }
  // The artifact's content is saved with the node's undo before anything writes it; an existing
  // file whose content could not be saved is not written at all.
  if (s.in.primary_artifact && ports.take_undo_snapshot) {
    const std::string path = s.in.primary_artifact->string();
    log::out("[agent_kernel] taking undo snapshot for " + path + " (5s timeout)...");
    auto snapshotting = ports.take_undo_snapshot({path});
    const std::optional<std::string> line = co_await std::move(snapshotting);
    if (line) {
      log::out("[agent_kernel] undo snapshot result: " + *line);
      if (line->starts_with("Undo snapshot warning:") && artifact_exists(s))
        co_return finish(ports, s, false, "error",
                         *line + ". Refusing to write file without a recoverable undo snapshot.",
                         std::nullopt);
    }
  }
  const RequestRead read = s.in.run->request_read();
  s.limits = read_kernel_limits(*s.env, request_makes_game(s.model_goal, read),
                                s.in.primary_artifact ? s.in.primary_artifact->string() : std::string());
  s.fence_nonce = new_fence_nonce();
  {
    const std::optional<std::string> folder = primary_output_folder(
        s.in.primary_artifact ? std::optional<std::string>(s.in.primary_artifact->string()) : std::nullopt);
    s.ledger = build_contract_ledger(*s.env, s.model_goal, requested_files_excluding_libraries(s.model_goal),
                                     folder ? std::optional<fs::path>(*folder) : std::nullopt);
  }
  s.protected_inputs = protected_inputs(s.model_goal, output_folder(s), s.in.primary_artifact);
  if (!s.protected_inputs.empty()) {
    std::string list;
    for (const auto& p : s.protected_inputs) list += (list.empty() ? "" : ", ") + p.string();
    log::out("[agent_kernel] protected inputs (read, never rewritten): " + list);
  }
  if (s.in.primary_artifact) s.artifact_baseline = read_text(*s.in.primary_artifact);
  s.artifact_existed_at_start = artifact_exists(s);
  if (ports.lane_context_slots) {
    auto probing = ports.lane_context_slots(s.resolved_model_port);
    s.lane_context_slots = co_await std::move(probing);
  }
  s.run_started_at = s.last_progress_at = Clock::now();
  s.paused_seen_ms = s.in.run->paused_ms.load();
  log::out("[agent_kernel] setup complete; building first request");
  emit(ports, s,
       {{"type", "op_thinking"},
        {"label", "starting the build: small steps - change, run, check - until it works"}});
  // What an earlier run of the task saved is taken up before this run's first checkpoint goes
  // over it; a cancelled state never is.
  const ResumeTakeUp resume = take_up_resume_state(s.in.run->prior_resume_state);
  if (resume.resumed)
    emit(ports, s,
         {{"type", "op_thinking"},
          {"label", "Resuming from saved state (universal tool kernel). Picking up where we left off."},
          {"scope", "model_directed_build_loop"}});
  if (!notes_block.empty())
    emit(ports, s,
         {{"type", "op_thinking"},
          {"label", "Picking up an interrupted run from its notes on disk."},
          {"scope", "model_directed_build_loop"}});
  if (ports.save_checkpoint)
    ports.save_checkpoint({.iteration = 0,
                           .findings = first_checkpoint_findings(resume.resumed),
                           .plan = kKernelCheckpointPlan,
                           .notes = resume.notes});
  std::string lessons;
  if (ports.recall_memories) {
    // At most three memories of the "lessons" area, each cut to 220 characters.
    auto recalling = ports.recall_memories(s.model_goal);
    const std::vector<std::string> recalled = recalled_lesson_snippets(co_await std::move(recalling), 3);
    lessons = past_lessons_block(recalled);
    if (!recalled.empty())
      log::out(fmt::format("[agent_kernel] recalled {} lesson(s) from past runs into the goal message",
                           recalled.size()));
  }
  // Lessons of earlier runs of such tasks go into the system text; the run's end credits them.
  const std::string prior_experience =
      ports.load_lessons
          ? inject_prior_experience(ports.load_lessons(), s.model_goal, s.in.run.get(), "agent_kernel")
          : std::string();
  // A page's design (subject, palette, section order, photographs in its folder) is decided
  // before the model writes a line.
  auto designing = decide_site_design(s.model_goal, s.in.primary_artifact, ports.site_images);
  const std::string design = (co_await std::move(designing)).value_or("");
  if (!design.empty()) log::out(fmt::format("[agent_kernel] site design injected ({} chars)", design.size()));
  // A task that needs a server starts from the vetted Express scaffold beside its page. The files
  // are written outside the file tools' path screen, so only for the device owner's run.
  std::string scaffold_note;
  if (s.in.run->request_read().needs_a_server == Tristate::yes && s.in.run->account_id == kOwnerAccountId &&
      s.in.primary_artifact && s.in.primary_artifact->has_parent_path())
    scaffold_note = seed_express_scaffold(s.in.primary_artifact->parent_path(), s.model_goal).value_or("");
  std::string situation;
  if (ports.world_sense) {
    auto sensing = ports.world_sense();
    situation = (co_await std::move(sensing)).value_or("");
  }
  const FirstRequest first = first_request({.model_goal = s.model_goal,
                                            .primary_artifact = s.in.primary_artifact,
                                            .artifact_exists = artifact_exists(s),
                                            .small_model = model_is_small_by_name(s.in.model),
                                            .read = s.in.run->request_read(),
                                            .site_design_block = design,
                                            .prior_experience = prior_experience,
                                            .world_sense = situation,
                                            .lessons_block = lessons,
                                            .resume_block = resume.block,
                                            .notes_block = notes_block,
                                            .scaffold_note = scaffold_note});
  s.system_text = first.system_text;
  s.attempts = start_best_of_n(s.limits.best_of_n, s.in.primary_artifact);
  s.transcript.push_back({{"role", "system"}, {"content", first.system_text}});
  s.transcript.push_back({{"role", "user"}, {"content", first.goal_message}});
  if (ports.goal_progress) {
    std::string memory = ports.goal_progress();
    if (!memory.empty()) s.transcript.push_back({{"role", "user"}, {"content", std::move(memory)}});
  }
  co_await derive_acceptance_contract(ports, s);

  for (;;) {
    s.iteration = s.iteration == UINT32_MAX ? UINT32_MAX : s.iteration + 1;
    keep_run_notes(s);
    save_kernel_checkpoint(ports, s);
    co_await yield_at_step_boundary(ports, s);
    if (s.in.run->is_cancelled()) co_return finish_cancelled(ports, s);
    s.answered_call_ids.clear();
    s.improved_this_turn = false;
    s.pending_tool_results = json::array();
    s.reads.start_turn();
    compact_turn_transcript(ports, s);
    // From the second turn on the model is reminded where the run stands and what is still open.
    if (s.iteration >= 2)
      s.transcript.push_back(
          {{"role", "user"},
           {"content", run_state_message({.iteration = s.iteration,
                                          .last_progress_iteration = s.last_progress_iteration,
                                          .last_tool = s.last_tool,
                                          .same_tool_streak = s.same_tool_streak,
                                          .files_changed = s.touched_files().size(),
                                          .last_turn_secs = s.last_turn_secs,
                                          .elapsed_minutes = static_cast<uint64_t>(
                                              std::chrono::duration_cast<std::chrono::minutes>(
                                                  Clock::now() - s.run_started_at)
                                                  .count()),
                                          .refused_rewrites = s.churn.refused_rewrites},
                                         s.steps)}});

    // What the person sent while the run worked joins this turn as a binding directive (the
    // compaction note keeps such directives).
    const EmitEvent to_panel = [&ports, &s](json e) { emit(ports, s, std::move(e)); };
    if (ports.take_inbox) fold_inbox_updates(s.transcript, ports.take_inbox(), to_panel);
    if (ports.take_steer_queue)
      fold_steer_queue(s.transcript, ports.take_steer_queue(), s.iteration, to_panel);

    // A missing page is written on the first turn.
    if (s.iteration < 2 && s.in.primary_artifact && !artifact_exists(s) && !s.forced_next_tool) {
      s.forced_next_tool = "write_file";
      log::out(s.iter_prefix() + " target does not exist yet: first turn writes");
    }
    trace_request_shape(ports.local_data_dir, s.iteration, kernel_tool_definitions(), s.transcript);
    const json tools = shape_turn_tools(s);
    const uint32_t input_est = estimate_request_tokens(s.transcript, tools);
    const TurnBudget budget = compute_turn_budget({.lane_context_length = 0,
                                                   .has_primary_artifact = s.in.primary_artifact.has_value(),
                                                   .truncation_escalation = s.truncation_escalation,
                                                   .turn_output_tokens = turn_output_tokens(*s.env),
                                                   .artifact_bytes = artifact_bytes(s),
                                                   .output_multiplier = s.output_multiplier,
                                                   .runaway_cap = std::exchange(s.runaway_cap, std::nullopt),
                                                   .input_tokens_est = input_est});
    s.truncation_escalation = false;
    s.output_cap = budget.output_cap;
    if (budget.capped) {
      log::out(fmt::format("{} context preflight capped max_tokens {} -> {} input_est={}", s.iter_prefix(),
                           budget.requested_max_tokens, budget.output_cap, input_est));
      emit(ports, s,
           {{"type", "op_context_preflight"},
            {"label",
             "Reduced reserved output tokens before the model call to stay inside the context budget."},
            {"iteration", s.iteration},
            {"input_tokens_est", input_est},
            {"requested_max_tokens", budget.requested_max_tokens},
            {"max_tokens", budget.output_cap},
            {"action", "cap_output_tokens"}});
    }
    s.offered_tool_names.clear();
    for (const auto& def : tools)
      if (auto name = tool_name_of(def)) s.offered_tool_names.insert(*name);
    refresh_contract_ledger(s.ledger);
    const std::string contract_block = contract_state_block(s.ledger);
    if (!contract_block.empty()) s.transcript.push_back({{"role", "system"}, {"content", contract_block}});
    json body =
        kernel_request_body(s.in.model, s.transcript, tools, kernel_reasoning_enabled(*s.env), s.output_cap);
    // With the tool grammar the model may only answer with one of the turn's tools, those that fit
    // the artifact's state first.
    const bool grammar = tool_grammar_enabled(*s.env);
    if (grammar) {
      const GrammarArtifactState state = !s.in.primary_artifact ? GrammarArtifactState::none
                                         : artifact_exists(s)   ? GrammarArtifactState::exists
                                                                : GrammarArtifactState::missing;
      if (std::optional<json> format = tool_grammar_response_format(tools, state))
        body["response_format"] = std::move(*format);
    }
    log::out(fmt::format("{} -> call_model (tools={} history_msgs={})", s.iter_prefix(), tools.size(),
                         s.transcript.size()));
    const auto started = Clock::now();
    RetryServices retry{.call = [&ports](const json& b) { return ports.call_model(b); },
                        .cancelled = [&s] { return s.in.run->is_cancelled(); },
                        .interactive_reply_pending = ports.interactive_reply_pending,
                        .emit = [&ports, &s](json e) { emit(ports, s, std::move(e)); },
                        .backoff = model_retry_backoff(*s.env)};
    Result<json> reply = co_await call_model_with_retry(retry, body);
    // The contract block stood for this call only.
    if (!contract_block.empty()) s.transcript.erase(s.transcript.end() - 1);
    if (s.in.run->is_cancelled()) co_return finish_cancelled(ports, s);
    if (!reply) {
      const std::string error = reply.error().message;
      if (error == kBuildCancelled) co_return finish_cancelled(ports, s);
      log::out(fmt::format("{} call_model FAILED: {}", s.iter_prefix(), error));
      co_return finish(ports, s, false, "error", "agent kernel model call failed: " + error, s.last_issue);
    }
    meter_reply(ports, s, *reply, started);
    const json content = reply_assistant_content(*reply);
    tick_steps(ports, s, content);
    std::vector<ReplyToolCall> calls = extract_reply_tool_calls(*reply);
    if (calls.empty() && grammar) {
      if (std::optional<ReplyToolCall> rebuilt = grammar_fallback_call(*reply)) {
        log::out(fmt::format("{} grammar fallback: parsed tool_call '{}' from content", s.iter_prefix(),
                             rebuilt->name));
        calls.push_back(std::move(*rebuilt));
      }
    }
    const TurnFacts turn_facts{.written_before = s.in.run->written_files.size(),
                               .mutations_before = s.successful_mutations,
                               .stamp_before = artifact_stamp(s)};
    if (calls.empty()) {
      s.transcript.push_back({{"role", "assistant"}, {"content", history_content(content)}});
      s.transcript.push_back(
          {{"role", "user"}, {"content", s.runaway_note.value_or(std::string(kNoToolNudge))}});
    } else {
      for (const auto& call : calls) {
        if (s.in.run->is_cancelled()) break;
        if (s.goal_accepted) break;
        co_await process_call(ports, s, call);
      }
      close_turn(ports, s, content, calls);
    }
    if (s.in.run->is_cancelled()) co_return finish_cancelled(ports, s);
    if (s.goal_accepted) {
      if (s.accepted_with_defects) {
        const std::string text = s.final_message +
                                 " The page check still reports: " + s.last_issue.value_or("a problem") +
                                 " - this is a partial result, not a verified one.";
        co_return finish(ports, s, true, "partial", text, s.last_issue, "⚠ " + text);
      }
      // The accepted run's primary file is one of its changed files (when the run changed it).
      if (artifact_exists(s) && read_text(*s.in.primary_artifact) != s.artifact_baseline) {
        const auto known = s.in.run->written_files.snapshot();
        if (std::ranges::find(known, s.in.primary_artifact->string()) == known.end())
          s.in.run->written_files.add(s.in.primary_artifact->string());
      }
      finalize_links(s);
      // What the project's own tests said of the change joins the closing; tests that still fail
      // the same way after the repair turns make it an honest partial, not a verified finish.
      const std::string tests_sentence = accepted_tests_sentence(s.tests);
      if (const std::optional<std::string> reason = tests_partial_reason(s.tests)) {
        log::out(fmt::format(
            "[project_tests] iter={} shipping PARTIAL: task_complete cannot override a failed check - {}",
            s.iteration, *reason));
        const std::string text = s.final_message + tests_sentence;
        co_return finish(ports, s, true, "partial", text, s.last_issue, "⚠ " + text);
      }
      if (s.accepted_unchecked) {
        const std::string text = s.final_message + " " + std::string(kUncheckedMark) +
                                 " The page check could not run, so this page is unchecked.";
        co_return finish(ports, s, true, "partial", text, s.last_issue, "⚠ " + text);
      }
      // A page whose own links name missing files, or that calls a local /api with no server
      // beside it, ships partial with the reason.
      // The ship gate's look with the behaviour verified: a page whose own links name missing
      // files, that calls a local /api with no server beside it, whose behaviour verdict fails or
      // whose look in a browser finds things that do not work ships partial with the reason.
      ShipGatePorts gate_ports = ports.ship_checks;
      gate_ports.request_makes_game = request_makes_game(s.model_goal, s.in.run->request_read());
      auto gating = run_ship_gate(gate_ports, s.in.primary_artifact, true);
      const gates::ShipGateOutcome gate = co_await std::move(gating);
      if (gate.status != "done") {
        const std::string text = s.final_message + " " + gate.reason.value_or("");
        co_return finish(ports, s, true, "partial", text, gate.detail ? gate.detail : gate.reason,
                         "⚠ " + text);
      }
      // A verified change is committed when its repository opted in; the sentence says so.
      std::string closing = s.final_message;
      if (ports.git_checkpoint) {
        auto checkpointing = ports.git_checkpoint(s.model_goal, s.touched_files());
        closing += co_await std::move(checkpointing);
      }
      closing += tests_sentence;
      co_return finish(ports, s, true, "done", closing, std::nullopt, "✓ " + closing);
    }

    co_await consult_domain_oracle(ports, s, false);
    bool turn_over = false;
    if (!calls.empty()) {
      auto stepping = after_reply_steps(ports, s, calls, turn_facts);
      AfterReply after = co_await std::move(stepping);
      if (after.ended) co_return std::move(*after.ended);
      turn_over = after.turn_over;
      if (!turn_over) {
        auto looking = after_turn_page_check(ports, s, calls, turn_facts);
        co_await std::move(looking);
      }
    }
    auto laddering = after_turn_ladder(ports, s);
    if (std::optional<KernelOutcome> shipped = co_await std::move(laddering)) co_return std::move(*shipped);
    if (!turn_over) {
      std::optional<KernelOutcome> converged = co_await turn_end_check(ports, s, calls, turn_facts);
      if (converged) co_return std::move(*converged);
    }
    std::optional<KernelOutcome> ending = loop_bottom(ports, s);
    if (ending) co_return std::move(*ending);
  }
}

}  // namespace sivo::operator_::kernel
