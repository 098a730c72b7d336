#include "operator/kernel/agent_kernel_loop.h"
#include "operator/model/traced_model_call.h"
#include "operator/run_gates/file_effect.h"
#include "operator/text/request/target.h"

namespace sivo::operator_::kernel::kernel_loop {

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
  return artifact_exists(s) && is_web_page_path(s.in.primary_artifact);
}

// The non-web ship of a stalled run: the deliverable's syntax check and runs decide "done" or an
// honest "partial". Nothing when the deliverable does not pass its syntax check (the run goes on).
asio::awaitable<std::optional<KernelOutcome>> ship_nonweb_deliverable(KernelPorts& ports, KernelState& s,
                                                                      const fs::path& deliverable) {
  // Named before it is awaited (g++ 12 destroys the temporaries of a co_await expression twice).
  auto checking = ports.code->run_nonweb_checks(deliverable, s.model_goal);
  const std::optional<NonwebRuns> checked = co_await std::move(checking);
  if (!checked) co_return std::nullopt;
  const NonwebRuns& runs = *checked;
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
      run_gates::restore_ship_gate_integrity(deliverable, is_primary ? s.artifact_baseline : std::nullopt);
  const NonwebShipVerdict verdict =
      nonweb_ship_verdict(d, runs, restored, s.iteration, s.turns_since_improvement,
                          run_gates::extract_expected_output_phrases(s.model_goal));
  log::out(fmt::format("{} SHIP ({}) non-web convergence: {} smoke-ok runs_clean={} turns_since_improve={}",
                       s.iter_prefix(), verdict.status, d, verdict.ship_ok, s.turns_since_improvement));
  log_helper_rollup(s);
  emit(ports, s,
       {{"type", "op_thinking"},
        {"audience", verdict.ship_ok ? "person" : "panel"},
        {"label", verdict.label}});
  co_return finish(ports, s, true, verdict.status, verdict.text, verdict.convergence_line);
}

asio::awaitable<PageCheck> check_page_now(KernelPorts& ports, KernelState& s) {
  PageCheck out{.text = read_whole_file(*s.in.primary_artifact)};
  if (!ports.pages->has_page_check()) {
    out.verdict.reason = "no page checker is installed";
    co_return out;
  }
  auto checking = ports.pages->check_page(*s.in.primary_artifact, s.model_goal);
  PageCheckVerdict verdict = co_await std::move(checking);
  auto driving = with_behavior_check(ports, s, out.text, std::move(verdict));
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
  if (!ports.pages->has_render()) co_return page.verdict.outcome == PageCheckVerdict::Outcome::passed;
  const bool canvas = page.text && run_gates::page_expects_canvas(*page.text);
  auto rendering = ports.pages->render_page(*s.in.primary_artifact, canvas);
  const PageCheckVerdict verdict = co_await std::move(rendering);
  co_return verdict.outcome == PageCheckVerdict::Outcome::passed;
}

// One more repair pass: the ship gate's fault comes back as the next step's brief, and the run's
// stall counts and the verification streaks of the stuck test start over.
void begin_repair_pass(KernelPorts& ports, KernelState& s, std::string brief) {
  s.transcript.push_back({{"role", "user"}, {"content", std::move(brief)}});
  s.turns_since_improvement = 0;
  s.failures.stuck_nudges = 0;
  s.plateau_triggers = 0;
  s.repeat_streak = s.perceive_streak = s.no_progress_turns = 0;
  s.clean_finish_nudges = 0;
  s.same_error_streak = s.failed_verifications = 0;
  s.churn_turns = 0;
  s.last_failure_class.reset();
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
KernelOutcome ship_behavior_plateau(KernelPorts& ports, KernelState& s, bool renders_clean) {
  const bool reverted = restore_best_for_ship(s);
  const std::string problem = behavior_plateau_problem(s.last_issue, s.turns_since_improvement, reverted);
  const bool is_static = s.best_verification_level == 0 && s.in.primary_artifact &&
                         is_static_page(read_whole_file(*s.in.primary_artifact));
  const std::string name = s.in.primary_artifact && !s.in.primary_artifact->filename().empty()
                               ? s.in.primary_artifact->filename().string()
                               : std::string("the page");
  const PageShip ship = behavior_plateau_ship(name, s.iteration, is_static, s.last_issue);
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

asio::awaitable<CleanFinish> clean_finish_ship(KernelPorts& ports, KernelState& s, const PageCheck& before) {
  const bool reverted = restore_best_for_ship(s);
  PageCheckVerdict verdict = before.verdict;
  if (reverted) {
    auto checking = check_page_now(ports, s);
    verdict = (co_await std::move(checking)).verdict;
  }
  std::optional<std::string> fault;
  if (verdict.outcome == PageCheckVerdict::Outcome::failed) {
    const std::string errors = joined_errors(verdict);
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
  if (!fault && run_gates::task_is_effect_on_files(s.in.run.get())) {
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
    // Its extra checks stand on a behaviour check that passed during the run.
    auto gating = run_ship_gate(*ports.ship_checks, ship_gate_ask(s.model_goal, s.in.run->request_read()),
                                s.in.primary_artifact, s.best_verification_level >= 2);
    const run_gates::ShipGateOutcome gate = co_await std::move(gating);
    if (gate.status != "done") fault = gate.reason.value_or("the ship gate refused the page");
  }
  s.pending_tool_results = json::array();
  if (std::optional<std::string> brief = next_completion_rebrief(fault, s.rebrief)) {
    // What the check found is the run's last issue: a rewrite of the same text hears it again.
    s.last_issue = fault;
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
  if (done) {
    auto checkpointing = ports.history->git_checkpoint(s.model_goal, s.touched_files());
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
asio::awaitable<KernelOutcome> failed_call_ending(KernelPorts& ports, KernelState& s, std::string error) {
  if (error == kBuildCancelled) co_return finish_cancelled(ports, s);
  if (error == kModelTurnLimitDue) {
    log::out(fmt::format("{} call_model cut: the run's limits fell due during the turn", s.iter_prefix()));
    // A page the model wrote and every look since found working is judged as its claim would be
    // judged: its turn still being written when the time ran out is no fault of the page.
    if (is_page_artifact(s) && artifact_exists(s) && s.verified_clean && !s.last_issue) {
      auto checking = check_page_now(ports, s);
      const PageCheck page = co_await std::move(checking);
      auto shipping = clean_finish_ship(ports, s, page);
      CleanFinish finished = co_await std::move(shipping);
      if (finished.outcome) co_return std::move(*finished.outcome);
      log::out(s.iter_prefix() + " the page did not pass the clean finish at the limit: " +
               s.last_issue.value_or("not shipped"));
    }
    if (std::optional<KernelOutcome> stopped = limits_stop(ports, s)) co_return std::move(*stopped);
  }
  log::out(fmt::format("{} call_model FAILED: {}", s.iter_prefix(), error));
  co_return finish(ports, s, false, "error", "agent kernel model call failed: " + error, s.last_issue);
}

std::string joined_errors(const PageCheckVerdict& verdict) {
  std::string errors;
  for (const auto& e : verdict.errors) errors += (errors.empty() ? "" : "; ") + e;
  return errors;
}

std::string verdict_failure_text(const PageCheckVerdict& verdict) {
  std::string errors = joined_errors(verdict);
  return errors.empty() ? verdict.reason : errors;
}

// The developer's look at a written page: the render floor, on a page that renders the game's play
// probe or the app's core feature, and the browser inspection, composed as the evidence message.
asio::awaitable<std::string> developer_look(KernelPorts& ports, KernelState& s, const fs::path& page,
                                            const std::string& text) {
  const std::string primary = page.string();
  // The render floor, and on a page that renders the game's play probe or the app's core feature.
  auto rendering = ports.pages->render_page(page, run_gates::page_expects_canvas(text));
  const PageCheckVerdict rendered = co_await std::move(rendering);
  std::optional<std::string> failure;
  if (rendered.outcome == PageCheckVerdict::Outcome::failed)
    failure = verdict_failure_text(rendered);
  else if (rendered.outcome == PageCheckVerdict::Outcome::not_run)
    failure = "render could not be verified (" + rendered.reason + ")";
  if (!failure && run_gates::is_keyboard_realtime_game(text) && ports.pages->has_play()) {
    auto playing = ports.pages->play_page(page);
    const PageCheckVerdict played = co_await std::move(playing);
    if (played.outcome == PageCheckVerdict::Outcome::failed)
      failure = "GAME NOT PLAYABLE - " + verdict_failure_text(played);
  } else if (!failure && !run_gates::is_keyboard_realtime_game(text) && ports.pages->has_behavior_probe()) {
    const std::string request = s.in.raw_goal;
    auto trying = ports.pages->behavior_page(page, request);
    const PageCheckVerdict tried = co_await std::move(trying);
    if (tried.outcome == PageCheckVerdict::Outcome::failed) failure = verdict_failure_text(tried);
  }
  std::string inspection = "browser_inspect is not available here";
  if (ports.tools) {
    auto inspecting =
        ports.tools->execute_tool(child_context(s.in.run), "browser_inspect", {{"url", primary}});
    inspection = co_await std::move(inspecting);
  }
  // The render's screenshot, looked at for the request by the vision model: advice that never
  // blocks completion.
  std::optional<std::string> advice;
  std::error_code ec;
  if (rendered.screenshot && fs::is_regular_file(*rendered.screenshot, ec)) {
    auto reviewing = ports.pages->review_screenshot(*rendered.screenshot, s.in.raw_goal);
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

namespace {

// Which files the turn's write calls named: the primary artifact (by its path or a path it ends
// with), or another file.
struct TurnWrites {
  bool primary = false;
  bool other = false;
};

TurnWrites turn_writes(const std::string& primary, const std::vector<ReplyToolCall>& calls) {
  TurnWrites writes;
  for (const ReplyToolCall& c : calls) {
    if (!is_write_family_tool(c.name) || !c.arguments.contains("path") || !c.arguments["path"].is_string())
      continue;
    const std::string path = c.arguments["path"].get<std::string>();
    if (path.empty()) continue;
    if (path == primary || primary.ends_with(path) || path.ends_with(primary))
      writes.primary = true;
    else
      writes.other = true;
  }
  return writes;
}

}  // namespace

// A page asked to do something (a button that counts, a form) whose look finds a control that does
// nothing has failed its check right after the write, as it fails at completion: the model hears
// which control while it can still mend it, not first when it claims the page finished.
asio::awaitable<void> look_for_dead_controls(KernelPorts& ports, KernelState& s, const fs::path& page,
                                             PageFeedbackState& state) {
  const ShipGateAsk ask = ship_gate_ask(s.model_goal, s.in.run->request_read());
  if (!ask.interaction || ask.makes_game || !ports.ship_checks || !ports.ship_checks->has_look()) co_return;
  auto looking = ports.ship_checks->look(page);
  const ShipPageLook look = co_await std::move(looking);
  if (std::optional<std::string> reason = blocking_look_reason(look, ask)) {
    state.page_check_failed = state.behavior_failed = true;
    state.signature = std::move(*reason);
  }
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
  const TurnWrites writes = turn_writes(primary, calls);
  const bool wrote_primary = writes.primary && artifact_stamp(s) && artifact_stamp(s) != facts.stamp_before;
  const bool wrote_other = writes.other;
  const fs::path folder = s.in.primary_artifact->parent_path();
  const bool backend_folder = ports.backend->has_backend_evidence() && code_checks::has_node_project_files(folder);
  if (!wrote_primary && !(wrote_other && backend_folder)) co_return;
  const bool is_page = is_page_artifact(s);
  std::optional<BackendEvidence> backend;
  if (backend_folder) {
    auto booting = ports.backend->backend_evidence(folder);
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
  if (!backend && (!is_page || !ports.pages->has_render())) co_return;
  std::string text = is_page ? read_whole_file(page).value_or("") : std::string();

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
        const std::optional<std::string> still = co_await check_finished_artifact(ports, s, page);
        if (!still) state.page_check_failed = false;
        // The behaviour check reads the page as the repair left it.
        text = read_whole_file(page).value_or("");
      }
  }
  if (is_page && !state.page_check_failed && !text::trim(text).empty()) {
    const bool is_game =
        request_makes_game(s.model_goal, s.in.run->request_read()) || run_gates::is_keyboard_realtime_game(text);
    const bool hooks = text.find("__sivoSelfTest") != std::string::npos ||
                       text.find("__sivoState") != std::string::npos ||
                       text.find("__sivoActions") != std::string::npos;
    PageCheckVerdict verdict;
    bool checked = false;
    if (!is_game && !hooks && ports.pages->has_page_check()) {
      const std::string request = s.model_goal;
      auto checking = ports.pages->check_page(page, request);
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
    } else if ((is_game || hooks) && ports.pages->has_behavior_hooks()) {
      auto checking = ports.pages->check_behavior(page, is_game);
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
      state.page_check_failed = state.behavior_failed = true;
      state.signature = verdict_failure_text(verdict);
      if (state.signature.empty()) state.signature = "the page check failed";
    } else if (checked && verdict.outcome == PageCheckVerdict::Outcome::not_run) {
      state.behavior_unverified = true;
    } else if (checked && !is_game && !hooks) {
      auto looking = look_for_dead_controls(ports, s, page, state);
      co_await std::move(looking);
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
           : (state.behavior_failed || state.behavior_unverified || state.page_check_failed) ? 1
                                                                                               : 2);

  emit(
      ports, s,
      {{"type", "tool_result"},
       {"tool", "perceive_artifact"},
       {"scope", "agent_kernel"},
       {"execution_outcome", state.page_check_failed      ? "failure"
                             : state.behavior_unverified ? "not_run"
                                                          : "success"},
       {"result", tools::format_tool_result_for_model(providers::truncate_feedback_middle(evidence, 1200))}});
  json kept = json::array();
  for (auto& m : s.transcript)
    if (!is_stale_page_feedback(m)) kept.push_back(std::move(m));
  s.transcript = std::move(kept);
  // A failed server's evidence already names its failure; the behaviour paragraph is for a page.
  std::string body = backend_failed ? evidence : page_feedback_body(evidence, state);
  // The ladder reads its failing assertions from the feedback the model is given this turn.
  const std::string feedback = body;
  if (state.page_check_failed) {
    auto auditing = run_domain_oracle(ports, s, state.signature);
    body += (co_await std::move(auditing)).value_or("");
  }
  // The node's own look at what this turn changed is no time the model went without progress.
  if (s.last_progress_iteration == s.iteration) s.last_progress_at = Clock::now();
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
    climb_plateau_ladder(ports, s, text, 1, state.signature, feedback);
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

}  // namespace sivo::operator_::kernel::kernel_loop
