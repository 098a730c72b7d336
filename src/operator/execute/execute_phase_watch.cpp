#include "operator/execute/execute_phase_loop.h"
#include "operator/text/request/aims.h"

namespace sivo::operator_::execute::phase_loop {

// The run's resume row as the phase leaves it: what is already made, the todo list (or the plan)
// and the iterations so far. Blocking database work.
void keep_resume_state(const Phase& p, const std::string& status, const std::string& lead) {
  if (!p.in.ports->database) return;
  std::string files;
  for (const auto& f : p.touched) files += (files.empty() ? "" : ", ") + f;
  const std::string plan = todo_resume_text(p.todo);
  db::ResumeCheckpoint row{
      .task_hash = operator_resume_key(p.run.account_id, p.run.core_request),
      .task = p.in.request,
      .phase = "execute",
      .findings = p.in.findings,
      .plan = plan.empty() ? p.in.plan : plan,
      .iterations = p.in.shared_iterations ? p.in.shared_iterations->load() : p.iteration,
      .notes = files.empty() ? std::string() : lead + files,
      .status = status};
  if (p.run.conversation_id >= 1) row.conversation_id = p.run.conversation_id;
  (void)db::save_operator_resume_state(*p.in.ports->database, row);
}

// Every third iteration the resume row records where the phase stands.
asio::awaitable<void> periodic_resume_state(Phase& p) {
  if (!p.in.ports->database || p.iteration == 0 || p.iteration % 3 != 0) co_return;
  auto keeping = off_loop(p, [&p] {
    keep_resume_state(p, "active", "Files already created (do NOT recreate, only finish what remains): ");
  });
  co_await std::move(keeping);
}

// The request's rename is met in the worktree: the old name gone, the new one there, and every
// Python file compiles (in memory, by one run of the interpreter in the sandbox: no bytecode lands).
asio::awaitable<bool> rename_contract_met(Phase& p) {
  if (!p.rename || p.in.worktree_root.empty()) co_return false;
  std::vector<fs::path> files;
  bool renamed = false;
  auto reading = off_loop(p, [&p, &files, &renamed] {
    files = rename_contract_files(p.in.worktree_root);
    renamed = rename_text_satisfied(*p.rename, files);
  });
  co_await std::move(reading);
  if (!renamed) co_return false;
  std::string command = "PYTHONDONTWRITEBYTECODE=1 " + python_word(p.env) +
                        " -B -I -c 'import sys\nfor f in sys.argv[1:]: compile(open(f, \"rb\").read(), f, "
                        "\"exec\")'";
  for (const auto& file : files)
    command += " " + shell_single_quote(fs::relative(file, p.in.worktree_root).generic_string());
  auto compiling = run_tests(p, command, 60);
  const TestRun compiled = co_await std::move(compiling);
  co_return compiled.passed;
}

// A rename task whose old name is gone, whose new name is there and whose Python files compile is
// done: the phase ends without waiting for the model to say so.
asio::awaitable<std::optional<ExecuteOutcome>> rename_contract_end(Phase& p) {
  if (!p.kinds.code_task || !p.verify.saw_mutation || !p.rename) co_return std::nullopt;
  auto checking = rename_contract_met(p);
  if (!co_await std::move(checking)) co_return std::nullopt;
  log::out(fmt::format("[CodeTaskEnd] iter={} reason=rename_contract_verified_precomplete files={}",
                       p.iteration, written_list(p.verify.written)));
  thinking(p,
           "Rename contract is objectively satisfied; stopping instead of waiting for extra confirmation.");
  co_return end(p, ExecuteEnd::completed, std::string(kRenameVerified));
}

// A chat reply waiting pauses the phase at its step boundary; the person's chat priority pauses it
// within the iteration, once its recap is asked.
namespace {

// The phase's side of the pause: the broker's ask through the phase's port, the phase's panel and
// its resume row.
class PhasePause final : public PausePorts {
 public:
  explicit PhasePause(Phase& p) : p_(p) {
    database = p.in.ports->database;
    env = &p.env;
  }
  bool should_yield() override { return p_.in.ports->should_yield(); }
  boost::asio::awaitable<void> run_blocking(std::function<void()> work) override {
    return p_.in.ports->run_blocking(std::move(work));
  }
  void emit(json event) override { phase_loop::emit(p_, std::move(event)); }
  void keep_resume(std::string status) override {
    keep_resume_state(p_, status, "Files already created or changed before chat-priority yield: ");
  }

 private:
  Phase& p_;
};

asio::awaitable<void> chat_priority_pause(Phase& p) {
  PhasePause ports(p);
  auto pausing = chat_priority_yield(ports, p.run, p.iteration, p.checkpoints ? &*p.checkpoints : nullptr);
  co_await std::move(pausing);
}

}  // namespace

asio::awaitable<void> step_boundary_pause(Phase& p) {
  PhasePause ports(p);
  auto pausing = broker_pause(ports, p.run);
  co_await std::move(pausing);
}

// What the person sent while the phase works joins the transcript before the model is asked.
void take_person_updates(Phase& p) {
  kernel::fold_inbox_updates(p.messages, p.in.ports->take_inbox(),
                             [&p](json event) { emit(p, std::move(event)); });
}

// An implementation task that keeps only reading is pushed toward an edit: the guard's nudge joins
// the iteration's notes, its escalation is shown and logged.
std::optional<std::string> mutation_progress(Phase& p, const std::vector<PendingCall>& calls,
                                             const std::vector<std::string>& blocks) {
  const RequestRead read = p.run.request_read();
  const bool own_source = is_own_source_repo_task(p.in.request, read);
  const bool aims_at_own_checkout = own_source && request_aims_at_own_source(p.in.request, read);
  std::string evidence;
  for (const auto& block : blocks) evidence += (evidence.empty() ? "" : "\n") + block;
  const run_gates::MutationProgressStep step = p.progress.step(
      {.iteration = p.iteration,
       .calls = calls.size(),
       .all_read_only = std::ranges::all_of(calls, [](const PendingCall& c) { return is_read_only(c.name); }),
       .touched_files_empty = p.touched.empty() && p.run.written_files.size() == 0,
       .applies = p.kinds.code_task || own_source,
       .own_source = own_source,
       .aims_at_own_checkout = aims_at_own_checkout,
       .source_map_block =
           aims_at_own_checkout ? format_skill_integration_source_map(find_app_source_root(p.env)) : std::string(),
       .last_evidence = screens::truncate_tool_output(evidence, false)});
  for (const auto& line : step.log_lines) log::out(line);
  for (const auto& event : step.events) emit(p, event);
  for (const auto& note : step.run_notes) p.run.journal.add(note);
  return step.pending_text;
}

// The iteration's calls as the steerer reads them: the newest six action lines and the head of the
// results the model reads.
void remember_calls(Phase& p, const std::vector<PendingCall>& calls, const std::vector<std::string>& blocks) {
  std::vector<std::pair<std::string, json>> named;
  for (const auto& c : calls) named.emplace_back(c.name, c.args);
  record_recent_actions(p.recent_calls, named, blocks);
  p.latest_output = results_snapshot(blocks);
}

// The build steerer's suggestion, its path kept only when it fits the run's files.
asio::awaitable<std::optional<kernel::SteerSuggestion>> ask_steer(Phase& p, std::string detail) {
  if (!p.in.ports->has_steer() || !kernel::agentic_steer_enabled(p.env)) co_return std::nullopt;
  kernel::SteerInput in{.request = p.core_request,
                        .files = p.run.written_files.snapshot(),
                        .steps = p.recent_calls,
                        .last_detail = std::move(detail),
                        .session_id = p.run.run_id};
  auto asking = p.in.ports->steer(std::move(in));
  std::optional<kernel::SteerSuggestion> steer = co_await std::move(asking);
  if (steer && steer->path)
    steer->path = kernel::match_tool_path_to_files(*steer->path, p.run.written_files.snapshot(),
                                                   p.core_request, p.recent_calls);
  co_return steer;
}

// At an iteration's top, after six steps without verified progress (and six since it last asked):
// the steerer's suggestion is told to the model.
asio::awaitable<void> watchdog_steer(Phase& p) {
  if (p.stalled_for < 6 || p.iteration < saturating_add(p.last_steer_iteration, 6) || !p.in.ports->has_steer() ||
      !kernel::agentic_steer_enabled(p.env))
    co_return;
  p.last_steer_iteration = p.iteration;
  auto asking = ask_steer(p, p.latest_output);
  std::optional<kernel::SteerSuggestion> steer = co_await std::move(asking);
  if (!steer) {
    code_log(p, fmt::format("[CodeTaskDbg] iter={} watchdog steer returned None (lane/parse failure)",
                            p.iteration));
    co_return;
  }
  code_log(p, fmt::format("[CodeTaskDbg] iter={} watchdog steer: {} {}", p.iteration, steer->name,
                          steer->path.value_or("")));
  p.messages.push_back(
      {{"role", "user"},
       {"content",
        fmt::format("STEER (from the build watchdog — no verified progress for {} steps): {} Suggested "
                    "next tool: {}{}. If your last call kept failing with the same error, do NOT "
                    "repeat it — use write_file with the COMPLETE corrected file.",
                    p.stalled_for, steer->say, steer->name, steer->path ? " on " + *steer->path : "")}});
}

asio::awaitable<ProgressWatch> watch_progress(Phase& p, const std::vector<PendingCall>& calls,
                                              const std::vector<std::string>& blocks,
                                              std::vector<std::string>& notes) {
  ProgressWatch out;
  file_progress_hook(p);
  std::vector<MonitoredCall> watched;
  for (const auto& c : calls) watched.push_back({c.name, c.args});
  std::string result_text;
  for (size_t i = 0; i < blocks.size(); ++i) result_text += (i ? "\n---\n" : "") + blocks[i];
  MonitorVerdict v = check_iteration_progress(p.monitor, p.iteration, watched, result_text, p.touched);
  if (v.record) {
    log::out(run_gates::cortex_log_line(p.iteration, *v.record));
    emit(p, {{"type", "op_cortex"}, {"receipt", *v.record}});
    if (p.in.ports->has_remember()) p.in.ports->remember("lessons", run_gates::cortex_lesson(p.core_request, *v.record));
  }
  if (v.hard_stop) {
    p.run.journal.add(*v.hard_stop);
    if (v.end_text) {
      thinking(p, *v.hard_stop + " Ending the run honestly.");
      p.run.record_stall_reason("cortex_hard_stop");
      out.ended = end(p, ExecuteEnd::failed, *v.end_text);
      co_return out;
    }
    thinking(p, *v.escalation);
    out.escalation = std::move(v.escalation);
  }
  if (!v.guidance) co_return out;
  notes.push_back(*v.guidance);
  if (!p.in.ports->has_step_back()) co_return out;
  Result<json> reply =
      co_await p.in.ports->step_back(strategist_request(p.in.model, p.core_request, p.run.journal.snapshot()));
  std::optional<std::string> reflection = reply ? reflection_note(*reply) : std::nullopt;
  if (!reply) log::out(fmt::format("[OperatorCortex] step back failed: {}", reply.error().message));
  if (reflection) {
    thinking(p, "Stepping back — researching and rethinking the approach");
    notes.push_back(std::move(*reflection));
    if (const uint32_t limit = replan_limit(p.in.has_required_outputs); p.replans < limit) {
      ++p.replans;
      refresh_stall_budget(p);
      thinking(p, fmt::format("Re-plan {}/{}: fresh budget for the new approach", p.replans, limit));
    }
  }
  // The steerer's suggestion for the new approach joins the notes, with the guard notes as detail.
  std::string guard_log;
  for (size_t i = 0; i < notes.size(); ++i) guard_log += (i ? " | " : "") + notes[i];
  auto steering = ask_steer(p, std::move(guard_log));
  if (std::optional<kernel::SteerSuggestion> steer = co_await std::move(steering)) {
    const bool touched_path =
        steer->path && std::ranges::any_of(p.touched, [&](const std::string& f) {
          return f == *steer->path || fs::path(f).filename() == fs::path(*steer->path).filename();
        });
    notes.push_back(fmt::format("STEER (from the build watchdog): {} Suggested next tool: {}{}{}.",
                                steer->say, steer->name, touched_path ? " on " : "",
                                touched_path ? *steer->path : ""));
  }
  co_return out;
}

// The turn's head: large results a later one made obsolete are folded, then a transcript past
// its budget folds into one note, every call with its result.
void fold_context(Phase& p) {
  // Large results a later one made obsolete go first: an older read of a file, an older whole file.
  if (auto active = fold_superseded_turns(p.messages, p.touched, p.in.plan)) {
    log::out(fmt::format("[Operator] context folded at iter {} reason=superseded-large-turns active_chars={}",
                         p.iteration, *active));
    emit(p, {{"type", "op_thinking"},
             {"label", "Folded superseded large context while preserving the latest file state."},
             {"reason", "superseded-large-turns"},
             {"active_chars", *active}});
  }
  if (std::optional<json> folded =
          fold_long_transcript(p.messages, p.in.model, p.core_request, p.touched, p.env,
                               p.in.ports->compaction_source(), p.run, p.iteration))
    emit(p, std::move(*folded));
}

// After the person's new words joined: a transcript still too long for the window has its middle
// turns made one summary (the person's words, among the newest, stay verbatim), and the panel's
// gauge is sent.
void compress_context(Phase& p) {
  const kernel::CompactionBudgetSource source = p.in.ports->compaction_source();
  if (compress_middle_turns(p.messages, p.in.model, context_token_limit(p.env, source)))
    log::out(fmt::format("[Operator] middle turns compressed at iter {} -> {} messages", p.iteration,
                         p.messages.size()));
  emit(p, context_usage_event(p.messages, p.in.model, p.env, source, p.iteration));
}

// The fixed beats of a long loop: a heartbeat every tenth iteration, a recap asked every fourth;
// then the chat's priority window, if one stands, pauses the iteration. The heartbeat tells the
// whole seconds since the run began, waits included: what the person has been waiting. True when
// the run was cancelled by then: the iteration goes no further, and the loop's top ends the phase.
asio::awaitable<bool> progress_beats(Phase& p) {
  const auto since =
      std::chrono::duration_cast<std::chrono::seconds>(p.in.clock->steady_now() - p.in.run_started);
  const uint64_t elapsed_secs = since.count() > 0 ? static_cast<uint64_t>(since.count()) : 0;
  if (auto beat = heartbeat_event(p.iteration, elapsed_secs)) emit(p, std::move(*beat));
  if (auto recap = section_summary_request(p.iteration)) {
    code_log(p, fmt::format("[CodeTaskDbg] section_summary_checkpoint iter={}", p.iteration));
    p.messages.push_back({{"role", "user"}, {"content", std::move(*recap)}});
  }
  co_await chat_priority_pause(p);
  co_return p.run.is_cancelled();
}

// The prose a reply writes before its call is the step's narration.
void narrate(Phase& p, const std::string& reply) {
  if (auto prose = extract_narration(reply))
    if (auto event = narration_event(*prose)) emit(p, std::move(*event));
}

// A code task's reply that says why before it writes a file keeps that decision in the task's
// ledger, where later turns and runs of the task read it. (The prose is what comes before the
// reply's first written call: the node gives a native reply's content as its calls' text.)
void record_decision(Phase& p, const std::string& reply, const std::vector<PendingCall>& calls) {
  if (!p.kinds.code_task || !p.in.ports->database || p.in.goal_root_hash.empty()) return;
  const std::optional<std::string> prose = extract_narration(reply);
  if (!prose) return;
  std::vector<std::string> names;
  for (const auto& c : calls) names.push_back(c.name);
  if (auto decision = narrated_decision(*prose, names))
    record_ledger_entry(*p.in.ports->database, p.in.goal_root_hash, "decision", *decision, std::nullopt,
                        std::nullopt, std::nullopt);
}

VerificationView verification_view(const Phase& p) {
  return {.code_task = p.kinds.code_task,
          .read_only_streak = p.progress.streak(),
          .saw_mutation = p.verify.saw_mutation,
          .verified_after_mutation = p.verify.verified_after_mutation,
          .verification_unavailable = p.verify.verification_unavailable,
          .mutations = p.verify.mutations};
}

void report_ship_gate_correction(Phase& p, const std::string& correction) {
  emit(p, {{"type", "tool_result"}, {"tool", "ship_gate"}, {"result", correction}});
  log::out(fmt::format("[CodeTaskRes] iter={} tool=ship_gate ok={} result_head={}", p.iteration,
                       !tools::tool_output_signals_failure(correction), clip_text_collapsed(correction, 200)));
}

// Before the model turn of a code task: the modes the verification state gives, and the one
// thing each asks for (the harness's own test, an edit-only turn, a repair-only turn, a review of
// the exact patch; the fourth review ends the run).
asio::awaitable<ConvergenceTurn> convergence_step(Phase& p) {
  ConvergenceTurn out;
  out.modes = convergence_turn_modes(p.convergence, verification_view(p));
  const TurnModes& m = out.modes;
  // A request that forbids the shell never gets the harness's shell call: its screen would refuse
  // it at every turn until the refused calls ended the run.
  if (m.repair_only && !m.tested_after_last_change && !p.kinds.forbids_bash) {
    const bool baseline_passing = p.project_baseline_passing.value_or(false) ||
                                  (p.baseline && p.baseline->failed.empty() && !p.baseline->passed.empty());
    const fs::path root = p.in.worktree_root;
    const FindsProjectTests finds = finds_unvetoed_project_tests(root);
    const std::string pytest =
        "PYTHONDONTWRITEBYTECODE=1 " + python_word(p.env) + " -B -m pytest -q --tb=short -p no:cacheprovider";
    if (auto command = convergence_test_command(p.verify.written, p.core_request, root, pytest,
                                                baseline_passing, finds)) {
      log::out(fmt::format("[OperatorMutationGuard] iteration {}: harness-selected convergence test: {}",
                           p.iteration, *command));
      thinking(p, fmt::format("The patch is still unverified; running `{}` now instead of inspecting again.",
                              *command));
      out.reply_text = "Harness-selected convergence test: " + *command;
      out.harness_call =
          PendingCall{"harness_convergence_test", "bash", json{{"command", *command}, {"timeout_sec", 180}}};
      co_return out;
    }
  }
  if (m.mutation_only) {
    out.messages.push_back(mutation_turn_message(p.progress.streak(), p.convergence.focused));
    log::out(fmt::format(
        "[OperatorMutationGuard] iteration {}: mutation-only native tool turn after {} read-only iterations; "
        "focused_path={}",
        p.iteration, p.progress.streak(), p.convergence.focused.path));
    thinking(p, "enough focused source evidence; forcing a concrete edit instead of another inspection");
  }
  if (m.post_verification_repair) {
    out.messages.push_back(repair_turn_message(p.convergence.test_environment_unavailable,
                                               p.convergence.focused, p.convergence.last_test_output));
    log::out(fmt::format(
        "[OperatorMutationGuard] iteration {}: repair-only native tool turn after failed convergence test",
        p.iteration));
    thinking(p, "The behavioral check did not pass; forcing a targeted source correction.");
  }
  if (m.semantic_review) {
    if (p.convergence.review_attempts >= kMaxSemanticReviews) {
      thinking(p, semantic_review_gave_up_text());
      p.run.record_stall_reason("semantic_review_not_converged");
      out.ended = end(p, ExecuteEnd::failed, semantic_review_gave_up_text());
      co_return out;
    }
    const uint32_t attempt = ++p.convergence.review_attempts;
    const FocusedSource& focused = p.convergence.focused;
    std::optional<std::string> current;
    std::optional<std::string> findings;
    // A read that fails tells the model the system's reason, not a fixed phrase.
    std::string read_error;
    if (focused.baseline_path && *focused.baseline_path == focused.path) {
      auto reading = off_loop(p, [&] {
        auto read = read_file_or_reason(resolve_in_worktree(p, focused.path));
        if (read)
          current = std::move(*read);
        else
          read_error = focused.path + ": " + read.error();
      });
      co_await std::move(reading);
      if (current)
        findings = source_sanity_findings(p.core_request, focused.path, focused.baseline_content.value_or(""),
                                          *current);
    }
    const std::string diff = semantic_review_diff(focused, current, read_error);
    out.messages.push_back(semantic_review_message(attempt, findings, focused.path, diff));
    thinking(p,
             fmt::format("The verifier is unavailable; reviewing the exact target patch before accepting it "
                         "({}/{}).",
                         attempt, kMaxSemanticReviews));
  }
  co_return out;
}

// A reply whose calls came without narration gets one intent sentence per call: written by a
// small model call when the run shows its events, else taken from each call's own "_i".
asio::awaitable<void> narrate_calls(Phase& p, const std::vector<PendingCall>& calls, const std::string& text,
                                    bool native) {
  if (calls.empty() || extract_narration(text) || (native && !text::trim(text).empty())) co_return;
  std::vector<std::pair<std::string, json>> named;
  for (const auto& c : calls) named.emplace_back(c.name, c.args);
  std::vector<std::string> sentences;
  if (p.run.events && p.in.ports->has_narrate_calls()) {
    auto writing =
        model_intent_sentences([&p](json body) { return p.in.ports->narrate_calls(std::move(body)); }, p.in.model, p.core_request, std::move(named));
    sentences = co_await std::move(writing);
  } else {
    sentences = argument_intent_sentences(
        named, p.in.ports->shown_intents ? *p.in.ports->shown_intents : p.shown_intents);
  }
  for (const auto& sentence : sentences)
    if (auto event = narration_event(sentence)) emit(p, std::move(*event));
}

namespace {

// The folder of the cargo project the written files belong to: the package of the first written
// Rust file (its own folder or one of the seven above it), else the workspace root when it is a
// package itself.
std::optional<fs::path> written_cargo_project(const Phase& p) {
  for (const auto& written : p.verify.written) {
    if (!text::ascii_lower(written).ends_with(".rs")) continue;
    if (auto manifest = code_checks::find_cargo_manifest(resolve_in_worktree(p, written)))
      return fs::absolute(*manifest).parent_path();
  }
  std::error_code ec;
  if (!p.in.worktree_root.empty() && fs::exists(p.in.worktree_root / "Cargo.toml", ec))
    return fs::absolute(p.in.worktree_root);
  return std::nullopt;
}

// The cargo target folder of the finisher's runs: in an isolated worktree the one every run on the
// repository shares (in the node's private temporary root, which the shell tool lets the command
// write); otherwise one named after the package in the temporary folder the command sees, the
// shell sandbox's own private /tmp.
fs::path finisher_target_dir(const Phase& p, const fs::path& project) {
  if (p.in.isolated_worktree && p.run.worktree && !p.run.worktree->source_folder.empty() &&
      !p.in.patch_root.empty())
    return operator_target_cache_dir(p.in.patch_root, p.run.worktree->source_folder);
  const std::string name = project.filename().string();
  return operator_target_cache_dir("/tmp", name.empty() ? fs::path("repo") : project);
}

// One command of the finisher through the executor's shell tool, in `folder`. (Taken by value: the
// coroutine starts after the caller's temporaries are gone.)
asio::awaitable<std::string> finisher_shell(Phase& p, fs::path folder, std::string command,
                                            uint32_t limit_secs) {
  json args = {{"command", "cd " + shell_single_quote(folder.string()) + " && " + command},
               {"timeout_sec", limit_secs}};
  std::string out =
      co_await p.in.ports->execute_tool(std::string("bash"), std::move(args), std::string("operator"));
  co_return out;
}

}  // namespace

// The finisher's check of the written files: a Rust package's tests with cargo (the command the
// convergence rules choose, a shared target folder, up to 600 s); otherwise the project's tests,
// `node --check` of the written scripts or the change alone, and then, when the request states
// what the program prints, the first written Python file run for at most 5 s must print it.
asio::awaitable<TestRun> run_written_files_harness(Phase& p) {
  if (!p.in.ports->has_execute_tool()) {
    TestRun out;
    out.unavailable = true;
    out.report = std::string(kInfraUnavailable) + " no tool executor";
    co_return out;
  }
  if (std::optional<fs::path> project = written_cargo_project(p)) {
    const bool baseline_passing = p.project_baseline_passing.value_or(false);
    const std::string command = select_rust_convergence_command(
        p.core_request, p.verify.written, baseline_passing, finds_unvetoed_project_tests(p.in.worktree_root));
    const fs::path target = finisher_target_dir(p, *project);
    const std::string line = "export " + std::string(kSkipDesktopBuildVariable) +
                             "=1 CARGO_TARGET_DIR=" + shell_single_quote(target.string()) + "; " + command;
    log::out(fmt::format("[CodeTaskHarness] cwd={} command={}", project->string(), line));
    auto running = finisher_shell(p, *project, line, 600);
    const std::string output = co_await std::move(running);
    p.last_test_output = text::utf8_prefix_chars(output, 4000);
    TestRun out;
    out.passed = pipeline_steps::test_command_passed(command, output);
    out.unavailable = !out.passed && harness_could_not_run(output, command);
    out.report = "[code-task-harness] " + command + "\n" + output;
    co_return out;
  }
  TestRun out;
  if (project_test_command(p)) {
    auto checking = code_task_harness(p);
    out = co_await std::move(checking);
  } else {
    // An old project's import retry keeps its shim in the node's private temporary folder (else the
    // worktree's own .sivo folder), never the node's working folder.
    pipeline_steps::HarnessInputs in{
        .changed = p.verify.written,
        .project_root = p.in.worktree_root,
        .base_head = {},
        .shim_root = p.in.patch_root.empty() ? p.in.worktree_root / ".sivo" : p.in.patch_root,
        .blocking = p.in.ports.get()};
    const pipeline_steps::BashRunner bash = [&p](std::string line, fs::path folder,
                                                 std::chrono::seconds limit) -> asio::awaitable<std::string> {
      auto running = finisher_shell(p, folder, line, static_cast<uint32_t>(limit.count()));
      std::string result = co_await std::move(running);
      co_return result;
    };
    auto checking = pipeline_steps::run_code_task_harness(std::move(in), bash);
    const pipeline_steps::HarnessResult generic = co_await std::move(checking);
    out.passed = generic.passed;
    out.unavailable = generic.report.find(kInfraUnavailable) != std::string::npos;
    out.report = generic.report;
  }
  const std::optional<std::string> phrase = run_gates::extract_expected_output_phrases(p.in.request);
  if (!out.passed || !phrase) co_return out;
  const auto program = std::ranges::find_if(p.verify.written, [](const std::string& f) {
    return text::ascii_lower(fs::path(f).filename().string()).ends_with(".py");
  });
  if (program == p.verify.written.end()) co_return out;
  const fs::path file = resolve_in_worktree(p, *program);
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  auto running =
      finisher_shell(p, folder, python_word(p.env) + " " + shell_single_quote(file.filename().string()), 5);
  const std::string ran = co_await std::move(running);
  // A run that could not start (no exit status, the shell's 126 or 127, a refused command) leaves
  // the verdict as it was.
  const std::optional<int> code = exit_code_from_result(ran);
  if (!code || *code == 126 || *code == 127 || environment_failure(ran)) co_return out;
  if (ran.find(*phrase) != std::string::npos) {
    log::out(fmt::format("[phases] 452-lite output assertion PASSED ({} in stdout)", *phrase));
    out.report += fmt::format("\n[run_assert] {}: printed {} as required", *program, *phrase);
  } else {
    out.passed = false;
    out.report += fmt::format("\n[run_assert] FAILED: the task expects {} in stdout, but running printed: {}",
                              *phrase, text::utf8_prefix_chars(ran, 200));
  }
  co_return out;
}

// The idle rule of a code task: a verified change whose completion was attempted ends the phase
// after a few iterations that change nothing (once the ship gate has nothing to say), instead of
// churning on a task already solved; a change nothing verified, after eight iterations without
// progress, is checked by the phase itself, and the model gets the exact failure or the run
// wraps up.
asio::awaitable<IdleStep> idle_rule(Phase& p) {
  IdleStep step;
  if (!p.kinds.code_task) co_return step;
  if (p.verify.mutations != p.idle_mutations_seen) {
    p.idle_mutations_seen = p.verify.mutations;
    p.idle_count = 0;
    co_return step;
  }
  if (p.verify.verified_after_mutation && p.verify.completion_attempted) {
    p.idle_count = saturating_add(p.idle_count, 1);
    if (p.idle_count < p.limits.verified_idle_max) co_return step;
    auto gating = run_ship_gate(p);
    if (std::optional<std::string> correction = co_await std::move(gating)) {
      p.idle_count = 0;
      report_ship_gate_correction(p, *correction);
      p.messages.push_back({{"role", "user"}, {"content", std::move(*correction)}});
      step.next_iteration = true;
      co_return step;
    }
    log::out(fmt::format("[CodeTaskEnd] iter={} reason=verified_convergence idle_turns={} files={}",
                         p.iteration, p.idle_count, written_list(p.verify.written)));
    thinking(
        p, "Deliverable is written and verified; stopping instead of churning on an already-satisfied task.");
    step.ended =
        end(p, ExecuteEnd::completed,
            p.verify.verification_unavailable
                ? "Implementation complete (deliverable written); verification could not run "
                  "independently, but the model attempted completion and the run converged — "
                  "stopped instead of looping."
                : "Verified code task complete: the deliverable was written and passed verification; "
                  "stopped after it was solved instead of churning on an already-satisfied task.");
    co_return step;
  }
  const bool due = !p.last_finisher_iteration || p.iteration >= saturating_add(*p.last_finisher_iteration, 8);
  if (p.stalled_for < 8 || p.verify.written.empty() || !p.verify.saw_mutation ||
      p.verify.verified_after_mutation || !due)
    co_return step;
  p.last_finisher_iteration = p.iteration;
  auto checking = run_written_files_harness(p);
  const TestRun harness = co_await std::move(checking);
  emit(p, {{"type", "tool_result"},
           {"tool", "finisher_harness"},
           {"result", tools::format_tool_result_for_model(harness.report)}});
  if (harness.passed) {
    thinking(p, "The written files pass verification — wrapping up instead of looping.");
    p.verify.verified_after_mutation = true;
    p.verify.completion_attempted = true;
    p.tests_green = true;
    // The next iteration's idle check ends the run, unless the ship gate finds something.
    p.idle_count = p.limits.verified_idle_max;
    co_return step;
  }
  p.messages.push_back(
      {{"role", "user"},
       {"content", "FINISHER CHECK (system-run verification of your written files) FAILED:\n" +
                       providers::truncate_feedback_middle(harness.report, 900) +
                       "\nFix exactly this failure in the named file(s) with edit_file/write_file, then call "
                       "task_complete."}});
  co_return step;
}

// The current run-plan item against what the iteration did. An iteration that changed something
// and showed a failure splits the item into smaller unchecked children, worked next. A change
// without a failure passes the item only when it stands verified at the end of the step: in a code
// task that is a passing test run after the last change, since a change that merely raised no error
// is no evidence that the item is done, and a plan whose items all pass ends the phase.
asio::awaitable<std::optional<ExecuteOutcome>> judge_plan_item(Phase& p,
                                                               const std::vector<PendingCall>& calls,
                                                               const std::vector<std::string>& blocks,
                                                               size_t touched_before) {
  if (!p.plan || !p.current_item) co_return std::nullopt;
  // A file-changing call that was answered in its place (its file shown first) changed nothing.
  const auto changing = static_cast<size_t>(
      std::ranges::count_if(calls, [](const PendingCall& c) { return run_gates::is_mutating_tool(c.name); }));
  const bool acted = p.touched.size() > touched_before || changing > p.unrun_changing_calls;
  std::string joined;
  for (size_t i = 0; i < blocks.size(); ++i) joined += (i ? "\n---\n" : "") + blocks[i];
  const bool failed = joined.find("✗") != std::string::npos || has_failure_lines(joined);
  // A step that changed nothing splits nothing; it passes the item only when the item's earlier
  // change is what its green test run verified.
  const bool verified_later = !acted && !failed && p.kinds.code_task && p.verify.verified_after_mutation &&
                              p.item_changed_unverified == p.current_item->id;
  if (!acted && !verified_later) co_return std::nullopt;
  const std::string item_label = clip_text_collapsed(p.current_item->desc, 90);
  auto told = [&p](const std::vector<RunPlanItem>& items, const char* key, const std::string& label) {
    json event = pipeline_steps::run_plan_event(p.plan->path(), items);
    event[key] = p.current_item->id;
    event["label"] = label;
    emit(p, std::move(event));
  };
  if (failed) {
    p.item_changed_unverified.reset();
    Result<std::vector<RunPlanItem>> split =
        p.plan->decompose(p.current_item->id, "verification gate rejected current run-plan item",
                          pipeline_steps::max_decomposition_depth(p.env));
    if (!split) {
      emit(p, {{"type", "op_error"}, {"error", split.error().message}});
      ExecuteOutcome out = end(p, ExecuteEnd::failed, split.error().message);
      out.ends_run = run_plan_item_depth(*p.current_item) >= pipeline_steps::max_decomposition_depth(p.env);
      co_return out;
    }
    told(*split, "decomposed",
         fmt::format(
             "Verification rejected `{}`; appended smaller unchecked sub-items instead of retrying the "
             "same item.",
             item_label));
    p.messages.push_back({{"role", "user"},
                          {"content",
                           "The current persistent-plan item failed objective verification. It has been "
                           "decomposed into smaller "
                           "unchecked sub-items in .sivo/plan.json. Work the first actionable child item "
                           "next; do not retry the "
                           "failed parent directly."}});
    co_return std::nullopt;
  }
  if (p.kinds.code_task && !p.verify.verified_after_mutation) {
    p.item_changed_unverified = p.current_item->id;
    co_return std::nullopt;
  }
  p.item_changed_unverified.reset();
  Result<std::vector<RunPlanItem>> marked = p.plan->mark_passed(p.current_item->id);
  if (!marked) {
    emit(p, {{"type", "op_error"}, {"error", marked.error().message}});
    co_return end(p, ExecuteEnd::failed, marked.error().message);
  }
  told(*marked, "flipped", "Persistent plan item passed: " + item_label);
  co_return std::nullopt;
}

}  // namespace sivo::operator_::execute::phase_loop
