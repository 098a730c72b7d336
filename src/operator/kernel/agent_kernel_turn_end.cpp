#include "operator/kernel/agent_kernel_loop.h"
#include "operator/run_gates/file_effect.h"

namespace sivo::operator_::kernel::kernel_loop {

asio::awaitable<AfterReply> after_reply_steps(KernelPorts& ports, KernelState& s, const TurnFacts& facts) {
  if (std::optional<KernelOutcome> stopped = repeat_stop(ports, s)) co_return AfterReply{.ended = std::move(stopped)};
  // Only a write that succeeded can have left a file that vanished since; a refused one wrote nothing.
  const bool wrote_primary = std::exchange(s.artifact_written_this_turn, false);
  if (const std::optional<std::string> note = receipt_floor_note(
          s.model_goal, s.touched_files(), s.env->get("HOME").value_or(""), s.in.run->request_read())) {
    finalize_links(s);
    std::string text = *note + fmt::format(" (built and verified - {} {}).", s.iteration,
                                           s.iteration == 1 ? "step" : "steps");
    {
      auto checkpointing = ports.history->git_checkpoint(s.model_goal, s.touched_files());
      text += co_await std::move(checkpointing);
    }
    co_return AfterReply{.ended = finish(ports, s, true, "done", text, std::nullopt, "✓ " + text)};
  }
  if (!s.in.primary_artifact) co_return AfterReply{};
  const std::string primary = s.in.primary_artifact->string();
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
  if (const std::optional<std::string> text = read_whole_file(*s.in.primary_artifact))
    s.transcript.push_back(
        {{"role", "user"},
         {"content", written_file_check_message(s.in.primary_artifact->filename().string(), *text,
                                                s.learned_scaffold_block)}});
  if (ports.code->has_code_check()) {
    auto checking = ports.code->code_check_file(*s.in.primary_artifact);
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

namespace {

// What the model is told when the turns stopped moving the work forward: a file-moving task is
// told to do it with the shell; a page that renders clean, to finish or change it; a run nudged
// twice already, to search or rewrite rather than look again; any other, to fix or finish.
std::string convergence_nudge(const KernelState& s, bool renders_clean) {
  const std::string problem = s.last_issue.value_or("the outstanding render/behavior problem");
  const bool moves_files =
      run_gates::task_is_effect_on_files(s.in.run.get()) && plan_file_sort_effect(s.model_goal).has_value();
  return moves_files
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
}

}  // namespace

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
      const bool behavior_passed = page.verdict.outcome == PageCheckVerdict::Outcome::passed;
      auto rendering = page_renders_clean(ports, s, page);
      renders_clean = co_await std::move(rendering);
      note_verification_level(s, page_verification_level(renders_clean, behavior_passed));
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
        case PageConvergence::behavior_plateau:
          co_return ship_behavior_plateau(ports, s, renders_clean);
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
    std::string nudge = convergence_nudge(s, renders_clean);
    // An artifact that still does not render clean gets the build steerer's one suggestion: its
    // tool is the only write the next turn is offered.
    if (!renders_clean && agentic_steer_enabled(*s.env)) {
      SteerInput asked{.request = s.model_goal,
                       .files = s.touched_files(),
                       .steps = recent_tool_call_digest(s.transcript),
                       .last_detail = s.last_issue,
                       .session_id = std::string(text::trim(s.in.run->session_key))};
      auto asking = ports.reviewers->steer_build(std::move(asked));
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
  if (run_gates::task_is_effect_on_files(s.in.run.get())) {
    const std::optional<FileSortCheck> sorted = parse_file_sort_request(s.in.goal);
    if (sorted && !sorted->in_destination.empty() && sorted->missing.empty()) {
      const std::string verb =
          text::ascii_lower(s.in.goal).find("move") != std::string::npos ? "moved" : "copied";
      std::string names;
      for (const auto& n : sorted->in_destination) names += (names.empty() ? "" : ", ") + n;
      const std::string summary =
          fmt::format("{} {} .{} file(s) into {}: {}", verb, sorted->in_destination.size(), sorted->kinds,
                      sorted->destination, names);
      log::out(fmt::format("{} effect satisfied ({} files in {}): finishing", s.iter_prefix(),
                           sorted->in_destination.size(), sorted->destination));
      // The files being in place is all that was looked at: the run is done, not verified.
      s.trajectory_unverified = true;
      co_return finish(ports, s, true, "done", summary, std::nullopt);
    }
  }
  co_return std::nullopt;
}

}  // namespace sivo::operator_::kernel::kernel_loop
