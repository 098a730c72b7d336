#include "operator/kernel/agent_kernel.h"

#include "core/env_table.h"
#include "core/whole_file.h"
#include "operator/kernel/agent_kernel_loop.h"
#include "operator/kernel/call_screens.h"
#include "operator/kernel/clean_build_tools.h"
#include "operator/model/traced_model_call.h"
#include "operator/run/interactive_outcome.h"
#include "operator/run_gates/file_effect.h"
#include "operator/text/path_forms.h"
#include "operator/text/request/target.h"


// The kernel loop between two turns: the failure-signature ladder (its top, its lookup rung, a
// fresh attempt) and the loop bottom with its time limits, its no-progress plateau and its own
// fresh attempts.
namespace sivo::operator_::kernel {
namespace kernel_loop {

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
                          const std::string& defects, const std::string& feedback) {
  keep_if_best(s.attempts, {.content = page_text, .failures = failures, .failure = defects});
  const bool touched = plateau_region_touched(s.text_at_last_check, page_text, s.plateau);
  s.text_at_last_check = page_text;
  PlateauStep step = step_plateau_ladder(
      s.plateau,
      observe_plateau_failure(s.in.primary_artifact->string(), page_text, feedback.empty() ? defects : feedback,
                              defects),
      touched);
  if (take_ladder_top(s, step)) return;
  note_oracle_rung(s, step);
  const std::string rung(plateau_rung_name(s.plateau.rung));
  const std::string signature = s.plateau.signature.value_or("<none>");
  // An advance is a real repair the same failure survived: its line always ends touched.
  if (step.outcome == PlateauStep::Outcome::advanced) {
    log::out(fmt::format("{} plateau_v2 advanced rung={} signature={} touched_region=true", s.iter_prefix(), rung,
                         signature));
    emit(ports, s,
         {{"type", "op_thinking"},
          {"label", "That fix did not clear it - trying a stronger approach."},
          {"trace_detail", "Plateau V2: same signature survived a real repair - escalating to " + rung + "."}});
  } else {
    log::out(fmt::format("{} plateau_v2 signature={} rung={} touched_region={}", s.iter_prefix(), signature, rung,
                         touched));
    emit(ports, s,
         {{"type", "op_thinking"},
          {"label", "This step keeps failing the same way - switching to a different repair strategy."},
          {"trace_detail", "Plateau V2: " + rung + " repair required for the stable failure signature."}});
  }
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
// play-test at the ship gate: a failure that play-test names is first fed back as a repair brief,
// and once no brief is left the run ships "done" only when the game is seen to play, else
// "partial", naming what still fails.
asio::awaitable<std::optional<KernelOutcome>> after_turn_ladder(KernelPorts& ports, KernelState& s) {
  for (auto& brief : std::exchange(s.pending_briefs, {}))
    s.transcript.push_back({{"role", "user"}, {"content", std::move(brief)}});
  if (s.ship_best) {
    const std::string failure = restore_best_attempt(s.attempts, s.iteration, s.last_issue.value_or(""));
    finalize_links(s);
    auto gating = run_ship_gate(*ports.ship_checks, ship_gate_ask(s.model_goal, s.in.run->request_read()),
                                s.in.primary_artifact, false);
    const run_gates::ShipGateOutcome gate = co_await std::move(gating);
    const bool played = gate.status == "done";
    // What the gate still finds wrong in the artifact is fed back before anything ships: while the
    // re-brief ladder gives a brief, the run takes one more repair pass on the restored best
    // attempt; once every stage of it has been used up, the run ships and names the failure.
    if (!played) {
      if (std::optional<std::string> brief = next_completion_rebrief(gate.fault, s.rebrief)) {
        s.ship_best = false;
        begin_repair_pass(ports, s, std::move(*brief));
        co_return std::nullopt;
      }
    }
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

// The step the model is told to take when a change of approach is demanded.
std::string next_step_suggestion(const KernelState& s) {
  // A file-moving sentence only for a request that reads as a file sort: an edit of a page changes
  // files too, and must not be told to mv or cp.
  const bool moves_files =
      run_gates::task_is_effect_on_files(s.in.run.get()) && plan_file_sort_effect(s.model_goal);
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
          s.attempts.attempt_number, artifact) + stall_stop_note(s);
      {
        std::string ext = text::ascii_lower(s.in.primary_artifact->extension().string());
        if (!ext.empty()) ext.erase(0, 1);
        ports.records->record_incident(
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

Clock::time_point limits_due_at(KernelState& s) {
  absorb_pauses(s);
  Clock::time_point due = s.last_progress_at + std::chrono::seconds(s.limits.no_progress_budget_secs);
  if (s.limits.wall_clock_budget_secs)
    due = std::min(due, s.run_started_at + std::chrono::seconds(*s.limits.wall_clock_budget_secs));
  return due;
}

std::optional<KernelOutcome> limits_stop(KernelPorts& ports, KernelState& s) {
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
    text += stall_stop_note(s);
    log_helper_rollup(s);
    log::out(
        fmt::format("[agent_kernel] STALL STOP: {}; total elapsed {}s at iter {} (no-progress budget {}s); "
                    "terminating incomplete (files_changed={})",
                    *stop, total, s.iteration, s.limits.no_progress_budget_secs, s.touched_files().size()));
    // The next run of the task is told how this one died, among its lessons of past runs. The
    // lessons are the device owner's, so only the owner's own goal goes into one.
    if (s.in.run->account_id == kOwnerAccountId)
      ports.records->store_learning_memory("operator", "lessons",
                                           stall_lesson(s.model_goal, s.iteration, total, s.last_tool));
    return finish(ports, s, false, "incomplete", text, s.last_issue,
                  "no progress for a while; stopping with what is finished rather than spinning");
  }
  return std::nullopt;
}

// The loop bottom between two turns: the time limits, the no-progress plateau (a warning, then a
// change of approach, then an honest end) and the safety budget; none lets the run go on.
std::optional<KernelOutcome> loop_bottom(KernelPorts& ports, KernelState& s) {
  if (std::optional<KernelOutcome> stopped = limits_stop(ports, s)) return stopped;
  const auto now = Clock::now();
  const auto idle = std::chrono::duration_cast<std::chrono::seconds>(now - s.last_progress_at).count();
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
      const std::string goal(text::trim(text::utf8_prefix_chars(s.model_goal, 240)));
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
      const std::string text = plateau_end_text(s, without_progress, last_tool);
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
        fmt::format("{} reached the universal kernel safety budget after {} "
                    "completed iteration(s) without verified completion; last reported problem: {}. No "
                    "success was claimed.",
                    kModelDirectedIncomplete, s.iteration, problem),
        s.last_issue,
        fmt::format("Reached the {}-iteration safety budget without verified completion. Stopping honestly "
                    "so queued Operator work can continue.",
                    s.limits.max_iterations));
  }
  s.churn_turns = s.churn_turns == UINT32_MAX ? UINT32_MAX : s.churn_turns + 1;
  return loop_bottom_fresh_attempt(ports, s);
}

}  // namespace kernel_loop
}  // namespace sivo::operator_::kernel
