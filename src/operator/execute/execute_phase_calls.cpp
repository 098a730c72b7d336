#include "operator/execute/execute_phase_loop.h"
#include "operator/code_checks/tool_checks.h"
#include "operator/run/dispatch.h"
#include "operator/run/route_tests.h"

namespace sivo::operator_::execute::phase_loop {

// A close read of a code task is the source the run focuses on; before the first change the
// whole file is kept as the review's baseline. (Reads that ran together count as much as one alone.)
asio::awaitable<void> focused_read(Phase& p, const PendingCall& call, const std::string& result) {
  if (!p.kinds.code_task || !is_focused_read(call.name, call.args) ||
      tools::tool_output_signals_failure(result))
    co_return;
  const std::string path = call.args.value("path", "");
  std::optional<std::string> whole;
  if (!p.verify.saw_mutation) {
    auto reading = off_loop(p, [&] { whole = read_whole_file(resolve_in_worktree(p, path)); });
    co_await std::move(reading);
  }
  note_focused_read(p.convergence, path, result, !p.verify.saw_mutation, std::move(whole));
}

// One call of the model through the executor, with the landed-mutation and test bookkeeping.
asio::awaitable<std::string> run_one_call(Phase& p, const PendingCall& call,
                                          std::optional<ConsentStop>& stopped) {
  std::vector<std::pair<fs::path, std::string>> before;
  for (const auto& raw : tool_call_target_paths(call.name, call.args)) {
    const fs::path path = resolve_in_worktree(p, raw);
    before.emplace_back(path, file_digest(path));
  }
  // The files the call is about to write, as they are now, for the panel's file-change events; a
  // path outside the worktree is never read.
  const auto inside = [&p](const std::string& raw) { return path_in_worktree(p, raw).value_or(fs::path()); };
  const size_t touched_before = p.run.written_files.size();
  std::vector<kernel::PreWriteSnapshot> snapshots;
  auto snapping =
      off_loop(p, [&] { snapshots = kernel::snapshot_files_before_write(call.name, call.args, inside); });
  co_await std::move(snapping);
  const std::string role = model_call_role(call.name);
  auto executing = p.in.ports->execute_tool_call(call.name, call.args, role);
  ToolCallResult answered = co_await std::move(executing);
  std::string result = std::move(answered.text);
  stopped = std::move(answered.consent_stop);
  // The files the call added to the run's touched files: the written-file list names a file again
  // after each shell command, so only a path it never named before is new.
  std::vector<std::string> gained;
  const std::vector<std::string> written_now = p.run.written_files.snapshot();
  for (size_t i = touched_before; i < written_now.size(); ++i)
    if (!p.known_files.contains(written_now[i]) && std::ranges::find(gained, written_now[i]) == gained.end())
      gained.push_back(written_now[i]);
  auto telling = off_loop(
      p, [&] { kernel::emit_changed_file_events(snapshots, gained, p.run.events.get(), 0, inside); });
  co_await std::move(telling);
  bool unverifiable = false;
  for (const auto& [path, digest] : before) {
    if (file_digest(path) == digest) continue;
    const std::string landed = path.lexically_normal().string();
    p.verify.landed(landed);
    unverifiable = note_change_landed(p.convergence, p.verify.mutations) || unverifiable;
    if (!p.originals.contains(landed)) p.originals[landed] = digest == "\x01missing" ? std::string() : digest;
  }
  // A change after the project's tests were found unable to run here cannot be verified here.
  if (unverifiable && p.kinds.code_task) {
    p.verify.verification_unavailable = true;
    result +=
        "\n[code-task-verification] The project test environment was unavailable, but a target-scoped "
        "semantic "
        "correction landed after that evidence. Finish only with an explicit UNVERIFIED caveat; do not edit "
        "dependencies to satisfy this host.";
  }
  auto focusing = focused_read(p, call, result);
  co_await std::move(focusing);
  if (call.name == "bash") {
    const std::string command = call.args.value("command", "");
    // The run's own test command, pytest, or any build or test command of a project's kind.
    const bool own_test =
        command.find("pytest") != std::string::npos ||
        (!p.in.test_commands.empty() && command.find(p.in.test_commands.front()) != std::string::npos);
    if (own_test || pipeline_steps::is_verification_command(command)) {
      const auto code = exit_code_from_result(result);
      p.last_test_output = text::utf8_prefix_chars(result, 4000);
      // The runner of the command itself could not run (its tool or module missing), or this
      // machine's shell would not run it.
      const bool unavailable =
          pipeline_steps::pytest_unavailable(command, result, code_checks::is_cargo_environment_failure) ||
          environment_failure(result);
      note_test_run(p.convergence, p.verify.saw_mutation, p.verify.mutations, result, unavailable);
      if ((own_test && code && *code == 0) || pipeline_steps::test_command_passed(command, result)) {
        p.tests_green = true;
        if (p.verify.saw_mutation) p.verify.verified_after_mutation = true;
      } else {
        p.tests_green = false;
      }
    }
  }
  log_call_result(p, call.name, result);
  co_return result;
}

void log_call_result(const Phase& p, const std::string& tool, const std::string& result) {
  if (p.kinds.desktop_task)
    log::out(fmt::format("[OperatorDesktop] iteration {} result {}: {}", p.iteration, tool,
                         clip_text_collapsed(result, 500)));
  code_log(p, fmt::format("[CodeTaskRes] iter={} tool={} ok={} result_head={}", p.iteration, tool,
                          !tools::tool_output_signals_failure(result), clip_text_collapsed(result, 200)));
}

// A code task's ledger keeps the compile check of each Rust file a call changed: the file, the
// check and, when it failed, the approach the error rejects.
void record_rust_checks(const Phase& p, const std::vector<code_checks::LanguageCheck>& language_checks) {
  if (!p.kinds.code_task || p.in.ports->database == nullptr) return;
  for (const auto& check : language_checks) {
    if (check.extension != "rs") continue;
    const std::string path = check.path.string();
    db::Database& database = *p.in.ports->database;
    record_ledger_entry(database, p.in.goal_root_hash, "file_touched", path, path, std::nullopt,
                        std::nullopt);
    record_ledger_entry(database, p.in.goal_root_hash, "check_run", "cargo check (auto)", std::nullopt,
                        std::string("cargo check"), std::string(check.failed ? "fail" : "pass"));
    if (!check.failed) continue;
    std::string rejected = "cargo check failed";
    for (const auto line : text::split_lines(check.report))
      if (line.find("error") != std::string_view::npos) {
        rejected = std::string(line);
        break;
      }
    record_ledger_entry(database, p.in.goal_root_hash, "rejected_approach",
                        text::utf8_prefix_chars(rejected, 160), path, std::nullopt, std::nullopt);
  }
}

// The checks of a call that changed files: its block with every warning ("[tool] result\n
// warnings"), or empty when the call gets its normal block (no check ran, or none found anything).
// A failing check is a failure of the tool that made the edit, with the latest step diff; a Python
// file whose check passed then runs the benchmark solution's own tests, and passing ones end the
// phase.
asio::awaitable<std::string> check_edit(Phase& p, const PendingCall& call, const std::string& result) {
  EditChecks* edit_checks = p.in.ports->edit_checks();
  if (!edit_checks || !is_file_mutating_tool(call.name) || call.name == "delete_file")
    co_return std::string();
  // The checks read the tool's own result; a note the executor put in front of it stays first.
  const auto [note, own] = split_path_note(result);
  // A landed edit that no check found failing ends its tool's run of failures.
  bool check_failed = false;
  const auto settle = [&] {
    if (!check_failed && !tools::tool_output_signals_failure(result)) p.guards->record_check_pass(call.name);
  };
  EditCheck check{
      call.name,        call.args,
      std::string(own), edit_check_paths(tool_call_target_paths(call.name, call.args), p.in.worktree_root),
      p.core_request,   p.edit_identifiers};
  if (p.checkpoints) check.checkpoints = &p.checkpoints->state();
  // Named before it is awaited: g++ 12 destroys the temporaries of a co_await expression twice.
  auto checking = edit_checks->check_edit(std::move(check));
  code_checks::PostEditOutcome outcome = co_await std::move(checking);
  if (!outcome.checked) {
    settle();
    co_return std::string();
  }
  // An unbalanced file is a guard line of the run and a log line, as well as the model's warning.
  for (const auto& line : outcome.guard_lines) {
    p.run.journal.add(line);
    log::out(line);
  }
  record_rust_checks(p, outcome.language_checks);
  for (const auto& failure : outcome.failures) p.guards->record_check_failure(call.name, failure);
  check_failed = !outcome.failures.empty();
  if (edit_checks->has_benchmark_tests()) {
    const bool benchmark_run = is_coding_benchmark_request(p.core_request);
    for (const auto& language : outcome.language_checks) {
      if (language.extension != "py" || language.failed) continue;
      auto testing = edit_checks->benchmark_tests(language.path, benchmark_run);
      const std::optional<std::pair<bool, std::string>> bench = co_await std::move(testing);
      if (!bench) continue;
      outcome.warnings.push_back(bench->second);
      if (bench->first) {
        p.benchmark_passed =
            fmt::format("Benchmark tests passed for {}.\n{}", language.path.string(), bench->second);
        break;
      }
      outcome.failed = true;
      std::string failure = bench->second;
      if (p.checkpoints) {
        auto appending = p.checkpoints->with_latest_step_diff(std::move(failure));
        failure = co_await std::move(appending);
      }
      p.guards->record_check_failure(call.name, failure);
      check_failed = true;
    }
    std::string joined;
    for (const auto& w : outcome.warnings) joined += (joined.empty() ? "" : "\n") + w;
    if (!joined.empty())
      outcome.block = "[" + call.name + "] " + screens::truncate_tool_output(own, false) + "\n" + joined;
  }
  settle();
  for (const auto& warning : outcome.warnings)
    code_log(p, fmt::format("[CodeTaskCheck] iter={} tool={} failed={} warning_head={}", p.iteration,
                            call.name, outcome.failed, clip_text_collapsed(warning, 200)));
  const std::string head = "[" + call.name + "] ";
  if (note.empty() || !outcome.block.starts_with(head)) co_return outcome.block;
  co_return head + std::string(note) + "\n" + outcome.block.substr(head.size());
}

// A path of a call inside the run's worktree (a relative one joined to it); none outside it, so
// nothing is read before the executor would accept the path.
std::optional<fs::path> path_in_worktree(const Phase& p, const std::string& raw) {
  if (raw.empty() || p.in.worktree_root.empty()) return std::nullopt;
  const std::vector<fs::path> inside = edit_check_paths({raw}, p.in.worktree_root);
  if (inside.empty()) return std::nullopt;
  return inside.front();
}

// Before a code task's first file write: the project's own tests once, so what already failed is
// known before anything changes.
asio::awaitable<void> project_test_baseline(Phase& p, const PendingCall& call) {
  static constexpr std::string_view kWriters[] = {"write_file",    "edit_file",         "str_replace",
                                                  "append_file",   "multi_edit",        "apply_patch",
                                                  "replace_lines", "insert_after_line", "delete_lines"};
  if (!p.kinds.code_task || p.project_baseline_taken ||
      std::ranges::find(kWriters, call.name) == std::end(kWriters))
    co_return;
  p.project_baseline_taken = true;
  const std::optional<fs::path> path = path_in_worktree(p, call.args.value("path", ""));
  if (!path || !p.in.ports->has_execute_tool()) co_return;
  std::optional<pipeline_steps::ProjectTestCommand> command;
  auto finding = off_loop(p, [&] {
    command = pipeline_steps::discover_project_tests(*path, pipeline_steps::collect_file_extensions({path->string()}));
  });
  co_await std::move(finding);
  // A setup found above the worktree is not this project's.
  if (!command || command->project_dir.lexically_normal()
                      .lexically_relative(p.in.worktree_root.lexically_normal())
                      .string()
                      .starts_with(".."))
    co_return;
  thinking(p,
           fmt::format("This project tests itself with `{}`. Running that first, so I know what was already "
                       "failing before I change anything.",
                       command->display));
  const pipeline_steps::BashRunner bash = [&p](std::string line, fs::path folder,
                                         std::chrono::seconds limit) -> asio::awaitable<std::string> {
    json args = {{"command", "cd " + shell_single_quote(folder.string()) + " && " + line},
                 {"timeout_sec", limit.count()}};
    std::string out =
        co_await p.in.ports->execute_tool(std::string("bash"), std::move(args), std::string("operator"));
    co_return out;
  };
  auto running = pipeline_steps::run_project_tests(*command, std::chrono::seconds(240), bash,
                                                   code_checks::is_cargo_environment_failure);
  const pipeline_steps::ProjectTestRun run = co_await std::move(running);
  log::out(fmt::format("[project_tests] phases baseline command={} outcome={} failing={}", command->display,
                       pipeline_steps::test_verdict_name(run.verdict), run.failed));
  thinking(p, pipeline_steps::describe_tests_before_picture(run));
  if (run.verdict == pipeline_steps::TestVerdict::passed) p.project_baseline_passing = true;
  if (run.verdict == pipeline_steps::TestVerdict::failed) p.project_baseline_passing = false;
}

// A repair that turned the focused file back into what it was before the run's first change puts
// the reported defect back: the edit is rolled back and refused.
asio::awaitable<void> repair_guard(Phase& p, const std::pair<fs::path, std::string>& pre_edit,
                                   std::string& result) {
  const FocusedSource& focused = p.convergence.focused;
  if (!focused.baseline_path || !focused.baseline_content) co_return;
  const std::optional<fs::path> focused_path = path_in_worktree(p, focused.path);
  const std::optional<fs::path> baseline_path = path_in_worktree(p, *focused.baseline_path);
  if (!focused_path || *focused_path != pre_edit.first || baseline_path != focused_path) co_return;
  std::optional<std::string> now;
  std::string write_error;
  bool rolled_back = false;
  auto checking = off_loop(p, [&] {
    // Only an edit that changed the file, into its original form.
    now = read_whole_file(pre_edit.first);
    if (!now || *now == pre_edit.second || *now != *focused.baseline_content) return;
    std::ofstream out(pre_edit.first, std::ios::binary | std::ios::trunc);
    out << pre_edit.second;
    out.close();
    rolled_back = static_cast<bool>(out);
    if (!rolled_back) write_error = "the file could not be written";
  });
  co_await std::move(checking);
  if (!now || *now == pre_edit.second || *now != *focused.baseline_content) co_return;
  result = rolled_back
               ? "BLOCKED: this repair would restore the original baseline and leave the reported bug "
                 "unchanged. The "
                 "attempted edit was rolled back. Trace the value carried into the NEXT loop iteration and "
                 "persist "
                 "the updated state; do not merely rename an alias or restore the original line."
               : fmt::format(
                     "BLOCKED: this repair restored the original baseline instead of fixing the bug, and "
                     "rollback failed: {}. Preserve the current file and recover the actual state transition "
                     "before editing again.",
                     write_error);
}

// The output formats the request asks for, without their dots.
std::vector<std::string> requested_formats(std::string_view request) {
  std::vector<std::string> formats;
  for (const auto& ext : requested_output_extensions(request))
    if (ext.size() > 1) formats.push_back(text::ascii_lower(ext.starts_with('.') ? ext.substr(1) : ext));
  return formats;
}

bool creative_artifact_build(std::string_view request, const RequestRead& read) {
  // A game or picture asked for as an .html page is a page build, not a creative artifact.
  return !request_is_web_page_build(request, read) && request_makes_deliverable(request, read) &&
         (read.makes == "game" || read.makes == "image" || read.makes == "video" ||
          read.makes == "three_d_model");
}

CallScreenFacts call_screen_facts(const Phase& p) {
  const RequestRead read = p.run.request_read();
  return {.forbids_bash = p.kinds.forbids_bash,
          .named_tool_blocker = p.kinds.named_tool_blocker,
          .own_source = request_aims_at_own_source(p.in.request, read),
          .touched_files_empty = p.touched.empty() && p.run.written_files.size() == 0,
          .coding_benchmark = is_coding_benchmark_request(p.in.request),
          .desktop_task = p.kinds.desktop_task,
          .screen_look_only = p.kinds.screen_look_only,
          .builds_artifact =
              request_makes_deliverable(p.in.request, read) ||
              (!read.makes.empty() && read.makes != "words" && read.makes != "drive_this_computer"),
          .makes_deliverable = request_makes_deliverable(p.in.request, read),
          .creative_artifact = creative_artifact_build(p.in.request, read),
          .named_app_observed = p.named_app_observed,
          .app_terms = named_tool_words(p.in.request),
          .requested_formats = requested_formats(p.in.request)};
}

// One call of the model behind the guards: a refused call does not run and its refusal is its
// result; the checkpoint tools are answered here; a changing call takes the pre-write snapshot
// before it and a step commit after it. A failed call's reflexion goes to `reflexion`: it is told to
// the model under the result, and the result itself stays as the tool gave it.
json call_result_event(const std::string& tool, const std::string& shown, const std::string& checked,
                       const std::string& result) {
  return {{"type", "tool_result"},
          {"tool", tool},
          {"result",
           !shown.empty() ? json(shown) : tools::format_tool_result_for_model(checked.empty() ? result : checked)}};
}

asio::awaitable<std::string> guarded_call(Phase& p, const PendingCall& call, std::string& reflexion,
                                          std::string& checked, std::string& shown) {
  // The task's own road: a refused call does not run and its refusal is its result.
  const CallScreenFacts facts = call_screen_facts(p);
  if (std::optional<CallRefusal> refused = screen_phase_call(facts, call.name, call.args)) {
    p.run.journal.add(refused->note);
    if (refused->counts) p.guards->add_blocked();
    shown = refused->shown;
    co_return refused->result;
  }
  run_gates::GuardScreen screen = p.guards->screen_loop(call.name, call.args, p.verify.mutations, p.iteration);
  for (const auto& note : screen.run_notes) p.run.journal.add(note);
  if (screen.event) emit(p, *screen.event);
  if (screen.verdict == run_gates::GuardVerdict::block) co_return screened_result(screen, "");
  // The run's hooks: a denied call does not run; it is no blocked call of the run's count.
  if (std::optional<std::string> denied = hook_refusal(p.in.hooks, call.name, call.args)) {
    code_log(p, fmt::format("[CodeTaskHook] iter={} tool={} blocked: {}", p.iteration, call.name,
                            clip_text_collapsed(*denied, 200)));
    p.run.journal.add(fmt::format("Hook denied {}: {}", call.name, *denied));
    co_return screened_result(screen, "HOOK DENIED: " + *denied);
  }
  if (std::optional<CallRefusal> refused = screen_benchmark_oracle(facts, call.name, call.args)) {
    p.run.journal.add(refused->note);
    if (refused->counts) p.guards->add_blocked();
    co_return screened_result(screen, refused->result);
  }
  // An edit against a file that changed since the run saw it, or a repeat that cannot work, is
  // answered with the file's real state instead of running.
  std::optional<fs::path> edit_path =
      path_in_worktree(p, call.args.is_object() && call.args.contains("path") && call.args["path"].is_string()
                              ? call.args["path"].get<std::string>()
                              : std::string());
  // The look reads the file only where the executor would let the run read it: a secret file is
  // never shown in the call's place.
  if (edit_path && screens::screen_tool_call("read_file", {{"path", edit_path->string()}}, p.in.request,
                                             p.run.worktree.has_value()))
    edit_path.reset();
  std::optional<std::string> corrected;
  auto screening = off_loop(p, [&] {
    corrected = screen_edit_arguments(p.edits, call.name, call.args, edit_path, p.kinds.code_task);
  });
  co_await std::move(screening);
  if (corrected) {
    if (run_gates::is_mutating_tool(call.name)) ++p.unrun_changing_calls;
    code_log(p, fmt::format("[CodeTaskRes] iter={} tool={} ok=false result_head={}", p.iteration, call.name,
                            clip_text_collapsed(*corrected, 200)));
    co_return screened_result(screen, *corrected);
  }
  // What got this far meets the circuit breaker and the run's repeat detector: a call the hooks or
  // the phase's own screens answered never ran, so it is no repeat.
  {
    run_gates::GuardScreen later =
        p.guards->screen_before_run(call.name, call.args, p.verify.mutations, p.kinds.desktop_task);
    for (const auto& note : later.run_notes) p.run.journal.add(note);
    if (later.verdict == run_gates::GuardVerdict::block) co_return screened_result(later, "");
    if (later.verdict == run_gates::GuardVerdict::warn) screen.verdict = run_gates::GuardVerdict::warn;
    screen.result_lines.insert(screen.result_lines.end(), later.result_lines.begin(), later.result_lines.end());
  }
  std::string result;
  if (p.checkpoints && RunCheckpoints::is_checkpoint_tool(call.name)) {
    auto answering = p.checkpoints->run_tool(call.name, call.args, p.iteration);
    result = co_await std::move(answering);
    code_log(p, fmt::format("[CodeTaskRes] iter={} tool={} ok={} result_head={}", p.iteration, call.name,
                            !tools::tool_output_signals_failure(result), clip_text_collapsed(result, 200)));
    // A restore changed the files: what was verified before no longer stands.
    if (result.starts_with("[restore_checkpoint] Restored")) {
      if (p.verify.mutations < UINT64_MAX) ++p.verify.mutations;
      p.verify.verified_after_mutation = false;
      p.tests_green.reset();
    }
    co_return screened_result(screen, result);
  }
  auto picturing = project_test_baseline(p, call);
  co_await std::move(picturing);
  std::optional<std::pair<fs::path, std::string>> pre_edit;
  if ((p.turn_modes.post_verification_repair || p.turn_modes.semantic_review) &&
      (call.name == "edit_file" || call.name == "apply_patch"))
    if (auto path = path_in_worktree(p, call.args.value("path", ""))) {
      std::optional<std::string> content;
      auto reading = off_loop(p, [&] { content = read_whole_file(*path); });
      co_await std::move(reading);
      if (content) pre_edit.emplace(*path, std::move(*content));
    }
  std::optional<std::string> snapshot;
  if (p.checkpoints) {
    auto taking = p.checkpoints->before_call(call.name);
    snapshot = co_await std::move(taking);
  }
  const uint64_t mutations_before = p.verify.mutations;
  const size_t written_before = p.run.written_files.size();
  std::optional<ConsentStop> consent_stop;
  auto calling = run_one_call(p, call, consent_stop);
  result = co_await std::move(calling);
  if (std::optional<std::string> replaced = post_hook_result(p.in.hooks, call.name))
    result = std::move(*replaced);
  p.ran_this_iteration += call.name + " " + call.args.dump() + "\n" + result + "\n";
  if (pre_edit) {
    auto guarding = repair_guard(p, *pre_edit, result);
    co_await std::move(guarding);
  }
  // What the run now knows of the file, after a rollback of the repair guard too.
  {
    bool progressed = false;
    auto recording = off_loop(p, [&] {
      progressed = record_edit_outcome(p.edits, call.name, call.args, edit_path, result,
                                       p.verify.mutations != mutations_before,
                                       p.run.written_files.size() > written_before, p.kinds.code_task);
    });
    co_await std::move(recording);
    if (progressed) p.last_progress_iteration = p.iteration;
  }
  // A landed edit's checks decide whether its tool's run of failures ends.
  const bool checks_follow =
      p.in.ports->edit_checks() != nullptr && is_file_mutating_tool(call.name) && call.name != "delete_file";
  // A call the person's approval stopped: the phase's own words for it, the run's note, and a
  // denied or unanswered call counts as refused.
  if (std::optional<ApprovalAnswer> stopped =
          consent_stop ? approval_answer(call.name, *consent_stop) : std::optional<ApprovalAnswer>()) {
    result = std::move(stopped->result);
    p.run.journal.add(stopped->note);
    if (stopped->counts_blocked) p.guards->add_blocked();
    if (stopped->handed_back) thinking(p, "handed back: stopped here at the person's request");
  }
  reflexion = p.guards->record_result(call.name, result, checks_follow).value_or("");
  // The step commit comes first, so that a failing check's step diff shows this very edit; the
  // checks read the tool's own result, before the checkpoint lines join it.
  std::optional<std::string> step;
  if (p.checkpoints && !tools::tool_output_signals_failure(result)) {
    auto committing = p.checkpoints->after_call(call.name, p.iteration);
    step = co_await std::move(committing);
    // A step the checkpoint could not commit is the run's to know, not only the model's.
    if (step && step->find("failed") != std::string::npos) {
      log::out(*step);
      p.run.journal.add(*step);
    }
  }
  auto checking = check_edit(p, call, result);
  checked = co_await std::move(checking);
  if (step) {
    result += "\n" + *step;
    if (!checked.empty()) checked += "\n" + *step;
  }
  if (snapshot) {
    result = *snapshot + "\n" + result;
    // The checked block keeps the tool's name first, as the model reads every block.
    const std::string head = "[" + call.name + "] ";
    if (checked.starts_with(head))
      checked = head + *snapshot + "\n" + checked.substr(head.size());
    else if (!checked.empty())
      checked = *snapshot + "\n" + checked;
  }
  if (!checked.empty()) checked = screened_result(screen, checked);
  co_return screened_result(screen, result);
}

// After an iteration's calls: too many refused calls end the phase, as failed when required files
// are still missing or a code task is stuck, as completed for another task.
asio::awaitable<std::optional<ExecuteOutcome>> blocked_call_exit(Phase& p) {
  if (!p.guards || p.guards->blocked() < p.limits.blocked_call_limit) co_return std::nullopt;
  std::vector<std::string> missing;
  for (const auto& name : placed_requested_files(p.core_request)) {
    std::error_code ec;
    if (!fs::exists(resolve_in_worktree(p, name), ec)) missing.push_back(name);
  }
  run_gates::BlockedCallDecision decision =
      run_gates::blocked_call_check(p.guards->blocked(), p.limits.blocked_call_limit, p.iteration, missing,
                                p.kinds.code_task, p.verify.saw_mutation);
  if (decision.end == run_gates::BlockedCallEnd::ask_ship_gate) {
    // A code task with changes: the ship gate may still have something to tell the model, which
    // clears the count and goes on.
    auto gating = run_ship_gate(p);
    if (std::optional<std::string> message = co_await std::move(gating)) {
      p.guards->clear_blocked();
      log::out(fmt::format("[CodeTaskRes] iter={} tool=ship_gate ok=false result_head={}", p.iteration,
                           clip_text_collapsed(*message, 200)));
      emit(p, {{"type", "tool_result"}, {"tool", "ship_gate"}, {"result", *message}});
      p.messages.push_back({{"role", "user"}, {"content", *message}});
      co_return std::nullopt;
    }
    decision = run_gates::blocked_calls_without_ship_gate(p.guards->blocked(), p.iteration);
  }
  if (decision.end == run_gates::BlockedCallEnd::go_on) co_return std::nullopt;
  if (decision.log_line) log::out(*decision.log_line);
  p.run.record_stall_reason(decision.stall_reason);
  co_return end(p,
                decision.end == run_gates::BlockedCallEnd::completed ? ExecuteEnd::completed : ExecuteEnd::failed,
                decision.text);
}

}  // namespace sivo::operator_::execute::phase_loop
