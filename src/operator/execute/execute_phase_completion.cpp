#include "operator/execute/execute_phase_loop.h"
#include "operator/run/dispatch.h"
#include "operator/text/exact_content_check.h"

namespace sivo::operator_::execute::phase_loop {

// The compile check of one Python file in the sandbox: compiled in memory, so no bytecode is
// written next to it.
std::string python_compile_command(const Phase& p, const fs::path& path) {
  return "PYTHONDONTWRITEBYTECODE=1 " + python_word(p.env) +
         " -B -I -c 'import sys; compile(open(sys.argv[1], \"rb\").read(), sys.argv[1], \"exec\")' " +
         shell_single_quote(fs::relative(path, p.in.worktree_root).generic_string());
}

// The early verified finish of a stalled code task: every requested file exists, and the first
// requested test file passes under pytest, or every requested file compiles.
asio::awaitable<std::optional<std::string>> early_verified_finish(Phase& p) {
  p.probed = true;
  p.probe_iteration = p.iteration;
  const auto requested = placed_requested_files(p.core_request);
  if (requested.empty()) co_return std::nullopt;
  std::vector<fs::path> resolved;
  for (const auto& name : requested) {
    fs::path path(name);
    std::error_code ec;
    if (path.is_absolute() && fs::exists(path, ec)) {
      resolved.push_back(path);
      continue;
    }
    const std::string lower = text::ascii_lower(path.filename().string());
    std::optional<fs::path> found;
    for (const auto& w : p.verify.written)
      if (!found && text::ascii_lower(fs::path(w).filename().string()) == lower) found = w;
    if (!found) {
      // The name as the request wrote it inside the worktree, else its file name anywhere in it.
      if (fs::exists(p.in.worktree_root / name, ec)) found = p.in.worktree_root / name;
      for (auto it = fs::recursive_directory_iterator(p.in.worktree_root, ec);
           !found && !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename().string().starts_with(".")) {
          if (it->is_directory(ec)) it.disable_recursion_pending();
          continue;
        }
        if (text::ascii_lower(it->path().filename().string()) == lower) found = it->path();
      }
    }
    if (!found || !fs::exists(*found, ec)) co_return std::nullopt;
    resolved.push_back(*found);
  }
  for (const auto& path : resolved)
    if (!text::ascii_lower(path.string()).ends_with(".py")) co_return std::nullopt;
  std::string kind;
  const auto test = std::ranges::find_if(resolved, [](const fs::path& path) {
    const std::string name = text::ascii_lower(path.filename().string());
    return name.starts_with("test_") || name.ends_with("_test.py");
  });
  if (test != resolved.end()) {
    const std::string command = "PYTHONDONTWRITEBYTECODE=1 " + python_word(p.env) +
                                " -B -m pytest -q --tb=short -p no:cacheprovider " +
                                shell_single_quote(fs::relative(*test, p.in.worktree_root).generic_string());
    const TestRun run = co_await run_tests(p, command, 60);
    if (!run.passed) co_return std::nullopt;
    p.tests_green = true;
    kind = "tests pass";
  } else if (const auto project_tests = project_test_command(p)) {
    // The request names no test file, but the project has tests: they are the check. Compiling
    // alone would call a change done that its own tests still fail.
    const TestRun run = co_await run_tests(p, *project_tests, 60);
    p.tests_green = run.passed;
    if (!run.passed) co_return std::nullopt;
    kind = "tests pass";
  } else {
    for (const auto& path : resolved) {
      const TestRun run = co_await run_tests(p, python_compile_command(p, path), 20);
      if (!run.passed) co_return std::nullopt;
    }
    kind = "compiles clean";
  }
  std::string names;
  for (size_t i = 0; i < resolved.size(); ++i) {
    const std::string name = resolved[i].filename().string();
    names += (i ? ", " : "") + (name.empty() ? resolved[i].string() : name);
  }
  co_return "created or updated: " + names + "\ncheck: passed (" + kind + ")";
}

// Blocking work off the loop's thread when the node gives a runner, else inline.
asio::awaitable<void> off_loop(Phase& p, std::function<void()> work) {
  auto running = p.in.ports->run_blocking(std::move(work));
  co_await std::move(running);
}

// The ship gate over the run's edits: an undefined name an edit brought in, then the test runner
// against its baseline. The message for the model, or none to let the ending go on.
asio::awaitable<std::optional<std::string>> run_ship_gate(Phase& p) {
  std::vector<std::string> written = p.verify.written;
  for (const auto& f : p.touched)
    if (std::ranges::find(written, f) == written.end()) written.push_back(f);
  ShipGateFlags flags{p.verify.verified_after_mutation, p.verify.verification_unavailable};
  // In the run's own worktree the changes are in its step commits: read them against its base.
  const std::string base = p.checkpoints && p.checkpoints->isolated() && p.checkpoints->base_commit()
                               ? *p.checkpoints->base_commit()
                               : std::string();
  std::optional<std::string> message;
  const Env& env = p.env;
  auto names = [&] {
    const UndefinedNames undefined = [&env](const std::string& file) {
      const code_checks::CodeCheckServices services{env};
      return code_checks::python_undefined_names(services, file);
    };
    message = ship_gate_undefined_names(written, base, *p.edit_identifiers, undefined, p.ship, flags);
  };
  auto naming = off_loop(p, std::move(names));
  co_await std::move(naming);
  if (!message && p.runner && ship_gate_tests_apply(p.baseline, p.ship)) {
    auto testing = run_tests(p, p.runner_command, 240);
    const TestRun run = co_await std::move(testing);
    const TestLines lines = classify_test_output(run.report);
    std::optional<TestLines> now;
    if (!lines.passed.empty() || !lines.failed.empty() || run.report.find("collected") != std::string::npos)
      now = lines;
    auto judge = [&] {
      message =
          ship_gate_tests(p.runner->string(), *p.baseline, now, written, base, p.iteration, p.ship, flags);
    };
    auto judging = off_loop(p, std::move(judge));
    co_await std::move(judging);
  }
  p.verify.verified_after_mutation = flags.verified_after_mutation;
  p.verify.verification_unavailable = flags.verification_unavailable;
  // Each refusal goes to the node's incident ledger; a failed write does not hold the run.
  if (std::vector<ShipGateIncident> incidents = std::exchange(p.ship.incidents, {});
      !incidents.empty() && p.in.ports->database) {
    db::Database& database = *p.in.ports->database;
    const int64_t now = unix_millis(p.in.clock->system_now());
    auto recording = off_loop(p, [&database, &incidents, now] {
      for (const auto& i : incidents)
        (void)db::record_incident(database, "code_task_ship_gate", "warn", i.kind, i.fingerprint, i.title,
                                  i.summary, std::nullopt, "", now);
    });
    co_await std::move(recording);
  }
  co_return message;
}

// A change the project's tests could not check is compared with each changed Python file's
// original: a new read before assignment or a likely typo holds the completion.
std::optional<std::string> unverified_source_sanity(const Phase& p) {
  if (!p.verify.verification_unavailable) return std::nullopt;
  for (const auto& [path, original] : p.originals) {
    const std::optional<std::string> now = read_whole_file(path);
    if (!now) continue;
    if (auto findings = source_sanity_findings(p.core_request, path, original, *now))
      return fmt::format(
          "NOT DONE — objective source sanity rejected this unverified patch: {}. Correct only `{}`, then "
          "review again. Project verification remains unavailable; do not edit dependencies or claim tests "
          "passed.",
          *findings, path);
  }
  return std::nullopt;
}

// A refusal of the reply's completion: the event, then the model is told (a native call is
// answered by its tool message; the reply's other calls did not run).
void refuse(Phase& p, const std::string& label, const std::string& message, const std::string& text,
            const std::vector<PendingCall>& calls, bool native) {
  emit(p, {{"type", "tool_result"}, {"tool", label}, {"result", message}});
  if (native && !calls.empty()) {
    p.messages.push_back(assistant_with_calls(text, calls));
    for (const auto& c : calls)
      p.messages.push_back(
          {{"role", "tool"},
           {"tool_call_id", c.id},
           {"content", c.name == "task_complete" ? message
                                                 : "NOT RUN: the reply asked to complete the task; "
                                                   "this call did not run."}});
    return;
  }
  // The phase's own finish has no reply of the model to answer: only the message goes.
  if (!text.empty() || !calls.empty()) p.messages.push_back({{"role", "assistant"}, {"content", text}});
  p.messages.push_back({{"role", "user"}, {"content", message}});
}

// An accepted completion's native calls are answered in the transcript the phase hands back.
void accept_calls(Phase& p, const std::string& text, const std::vector<PendingCall>& calls, bool native) {
  if (!native) return;
  p.messages.push_back(assistant_with_calls(text, calls));
  for (const auto& c : calls)
    p.messages.push_back({{"role", "tool"},
                          {"tool_call_id", c.id},
                          {"content", c.name == "task_complete" ? "Accepted." : "NOT RUN"}});
}

// The completion gate of an explicit task_complete in a code task, or of the phase's own finish
// (no calls, no text, and the closing it would end with). Returns the phase's ending when the
// completion is accepted; refusals leave a message for the next turn.
asio::awaitable<std::optional<ExecuteOutcome>> completion_gate(Phase& p,
                                                               const std::vector<PendingCall>& calls,
                                                               const std::string& text, bool native,
                                                               std::optional<std::string> own_closing) {
  p.verify.completion_attempted = true;
  std::string summary;
  for (const auto& c : calls)
    if (c.name == "task_complete") {
      if (c.args.contains("summary") && c.args["summary"].is_string())
        summary = c.args["summary"].get<std::string>();
      break;
    }
  if (!p.verify.saw_mutation) {
    refuse(p, "task_complete", "NOT DONE — make the requested code change now before calling task_complete.",
           text, calls, native);
    co_return std::nullopt;
  }
  // The edits are checked from outside first: a ship gate whose tests now pass also verifies the
  // change, so the project's own check then need not run again.
  auto gating = run_ship_gate(p);
  if (std::optional<std::string> held = co_await std::move(gating)) {
    refuse(p, "ship_gate", *held, text, calls, native);
    co_return std::nullopt;
  }
  if (std::optional<std::string> held = unverified_source_sanity(p)) {
    refuse(p, "task_complete", *held, text, calls, native);
    co_return std::nullopt;
  }
  if (!p.verify.verified_after_mutation && !p.verify.verification_unavailable) {
    auto checking = code_task_harness(p);
    const TestRun harness = co_await std::move(checking);
    emit(p, {{"type", "tool_result"},
             {"tool", "code_task_harness"},
             {"result", tools::format_tool_result_for_model(harness.report)}});
    log::out(fmt::format("[CodeTaskRes] iter={} tool=code_task_harness ok={} result_head={}", p.iteration,
                         !tools::tool_output_signals_failure(harness.report),
                         clip_text_collapsed(harness.report, 200)));
    if (harness.passed) {
      p.verify.verified_after_mutation = true;
      p.tests_green = true;
    } else if (harness.unavailable) {
      const bool first = p.env_failures == 0;
      p.env_failures = saturating_add(p.env_failures, 1);
      if (first) {
        refuse(p, "task_complete",
               "NOT DONE — verification could not RUN (environment issue, not a code error). Re-run the "
               "requested "
               "project check/test once more, then call task_complete.\n" +
                   harness.report,
               text, calls, native);
        co_return std::nullopt;
      }
      p.verify.verification_unavailable = true;
      if (p.in.ports->database)
        record_ledger_entry(*p.in.ports->database, p.in.goal_root_hash, "check_run",
                            "completion harness could not run (environment)", std::nullopt,
                            std::string("project verification"), std::string("unavailable"));
      thinking(
          p,
          "⚠ Verification environment is unavailable — completing as implementation-done but UNVERIFIED (not "
          "falsely failing correct work).");
      // A change no test could check is still read against its original before it is accepted.
      if (std::optional<std::string> held = unverified_source_sanity(p)) {
        refuse(p, "task_complete", *held, text, calls, native);
        co_return std::nullopt;
      }
    } else {
      p.tests_green = false;
      refuse(p, "task_complete",
             "NOT DONE — deterministic project verification did not pass yet. Fix the implementation "
             "failure, then "
             "call task_complete after the project check exits 0.\n" +
                 harness.report,
             text, calls, native);
      co_return std::nullopt;
    }
  }
  // A verified rename whose contract holds closes as the rename; any other verified change first
  // answers to the task's planned subgoals.
  if (p.verify.verified_after_mutation && p.rename) {
    auto renaming = rename_contract_met(p);
    if (co_await std::move(renaming)) {
      log::out(fmt::format("[CodeTaskEnd] iter={} reason=rename_contract_verified files={}", p.iteration,
                           written_list(p.verify.written)));
      accept_calls(p, text, calls, native);
      co_return end(p, ExecuteEnd::completed,
                    text::trim(summary).empty()
                        ? std::string(kRenameVerified)
                        : std::string(kRenameVerified) + "\n\n" + std::string(text::trim(summary)));
    }
  }
  if (p.in.ports->database && !p.in.goal_root_hash.empty()) {
    AcceptanceInputs review{.hash = p.in.goal_root_hash,
                            .request = p.in.request,
                            .model = p.in.model,
                            .written = p.verify.written,
                            .summary = summary};
    auto reviewing = hold_acceptance_gate(*p.in.ports->database, std::move(review),
                                          p.verify.verified_after_mutation, p.verify.verification_unavailable,
                                          p.acceptance_rejections, *p.in.ports);
    if (std::optional<AcceptanceRefusal> refused = co_await std::move(reviewing)) {
      refuse(p, "task_complete", refused->message, text, calls, native);
      thinking(p, refused->label);
      co_return std::nullopt;
    }
  }
  log::out(fmt::format(
      "[CodeTaskEnd] iter={} reason={} verified_after_mutation={} "
      "verification_unavailable={} files={}",
      p.iteration, own_closing ? "verified_own_finish" : "task_complete", p.verify.verified_after_mutation,
      p.verify.verification_unavailable, written_list(p.verify.written)));
  accept_calls(p, text, calls, native);
  if (own_closing) co_return end(p, ExecuteEnd::completed, std::move(*own_closing));
  co_return end(
      p, ExecuteEnd::completed,
      completion_text(p.verify.verification_unavailable ? kUnverifiedBase : kVerifiedBase, summary));
}

// What a changed file already shows done of the request, once the change stands verified: the
// files the request demands with exact content hold it, else a requested edit is in a changed
// file. The event label and the closing the phase would end with; none when neither holds.
struct VerifiedDeliverable {
  std::string label;
  std::string closing;
};

asio::awaitable<std::optional<VerifiedDeliverable>> verified_deliverable(
    Phase& p, const std::vector<std::string>& files) {
  std::optional<ExactContentTarget> exact;
  std::optional<std::string> edited;
  auto reading = off_loop(p, [&] {
    // The request names the person's paths; the run wrote them where its executor lands them.
    const ExactContentPlaces places{
        .home = p.env.get("HOME").value_or(""),
        .landed = [&p](std::string_view path) { return map_path_into_worktree(path, p.run.worktree).path; }};
    exact = verify_exact_content_file(p.core_request, files, places);
    if (!exact) edited = file_with_requested_edit(p.core_request, files, p.in.worktree_root);
  });
  co_await std::move(reading);
  // Only what was verified is named: the words of a cargo-verified code task would have the run's
  // status read as done over the checks that follow the phase.
  if (exact)
    co_return VerifiedDeliverable{
        .label = exact->target + ": verified; not looping on it",
        .closing = exact->expected.empty()
                       ? fmt::format("Created and verified all requested files: {}.", exact->target)
                       : fmt::format("Created and verified {} with the exact requested content ({} byte(s)).",
                                     exact->target, exact->expected.size())};
  if (edited)
    co_return VerifiedDeliverable{
        .label = fmt::format("Ok, {} has the requested edit and checks out; handing back.", *edited),
        .closing = fmt::format("Edited and verified {}.", *edited)};
  co_return std::nullopt;
}

// A deliverable the changed files already show done, once the change stands verified: the current
// plan item passes and the next one is worked, or, with nothing else open, the phase finishes on
// its own, through the completion gate, so the ship gate still reads the change and a refusal
// reaches the model as any refused completion does.
asio::awaitable<EditFinish> requested_edit_finish(Phase& p) {
  EditFinish step;
  // The gate holds its arguments by reference across its waits: they live in this frame.
  const std::vector<PendingCall> no_calls;
  const std::string no_text;
  if (!p.kinds.code_task || !p.verify.saw_mutation || !p.verify.verified_after_mutation ||
      p.edit_finish_refused_at == p.verify.mutations)
    co_return step;
  std::vector<std::string> files = p.touched;
  for (const auto& f : p.verify.written)
    if (std::ranges::find(files, f) == files.end()) files.push_back(f);
  auto looking = verified_deliverable(p, files);
  std::optional<VerifiedDeliverable> found = co_await std::move(looking);
  if (!found) co_return step;
  thinking(p, found->label);
  std::string closing = std::move(found->closing);
  if (p.plan && p.current_item) {
    auto synced = p.plan->sync();
    if (!synced) {
      emit(p, {{"type", "op_error"}, {"error", synced.error().message}});
      step.ended = end(p, ExecuteEnd::failed, synced.error().message);
      co_return step;
    }
    // Whether the item's pass would leave nothing open, reckoned before it is marked: a plan whose
    // items all pass ends the phase at the next iteration's top, so the last item passes only once
    // the gate accepted the finish.
    std::vector<RunPlanItem> after = *synced ? **synced : std::vector<RunPlanItem>{};
    for (auto& item : after)
      if (item.id == p.current_item->id) item.passes = true;
    const bool last = all_items_pass(roll_up_run_plan(std::move(after)));
    if (last) {
      auto gating = completion_gate(p, no_calls, no_text, false, closing);
      std::optional<ExecuteOutcome> accepted = co_await std::move(gating);
      if (!accepted) {
        p.edit_finish_refused_at = p.verify.mutations;
        step.next_iteration = true;
        co_return step;
      }
    }
    Result<std::vector<RunPlanItem>> marked = p.plan->mark_passed(p.current_item->id);
    if (!marked) {
      emit(p, {{"type", "op_error"}, {"error", marked.error().message}});
      step.ended = end(p, ExecuteEnd::failed, marked.error().message);
      co_return step;
    }
    json event = pipeline_steps::run_plan_event(p.plan->path(), *marked);
    event["flipped"] = p.current_item->id;
    event["label"] = "Persistent plan item passed: " + clip_text_collapsed(p.current_item->desc, 90);
    emit(p, std::move(event));
    if (last) {
      step.ended = end(p, ExecuteEnd::completed, std::move(closing));
      co_return step;
    }
    p.messages.push_back(
        {{"role", "user"},
         {"content",
          "Verified the current persistent-plan item. Continue with the next unfinished item "
          "from .sivo/plan.json; do not summarize yet."}});
    step.next_iteration = true;
    co_return step;
  }
  auto gating = completion_gate(p, no_calls, no_text, false, std::move(closing));
  step.ended = co_await std::move(gating);
  if (!step.ended) {
    p.edit_finish_refused_at = p.verify.mutations;
    step.next_iteration = true;
  }
  co_return step;
}

// A reply without any tool call.
asio::awaitable<std::optional<ExecuteOutcome>> no_call_reply(Phase& p, const std::string& text) {
  p.empty_streak = saturating_add(p.empty_streak, 1);
  if (p.kinds.code_task) {
    log::out(fmt::format(
        "[CodeTaskDbg] iter={} empty_tool_calls streak={} content_len={} saw_mutation={} verified={}",
        p.iteration, p.empty_streak, text.size(), p.verify.saw_mutation, p.verify.verified_after_mutation));
    p.messages.push_back({{"role", "assistant"}, {"content", text}});
    std::string nudge;
    if (text::trim(text).empty())
      nudge =
          "NOT DONE — the model returned an empty action. Continue the code task now with exactly one real "
          "tool call. "
          "If you wrote code already, run the project's tests, fix errors, then call task_complete only "
          "after they "
          "pass.";
    else if (p.verify.saw_mutation && !p.verify.verified_after_mutation)
      nudge =
          "NOT DONE — code changed but post-mutation verification has not passed. Run the project's tests "
          "now; fix "
          "errors; then call task_complete after exit 0.";
    else
      nudge =
          "NOT DONE — prose without a tool call does not complete this code task. Emit exactly one real tool "
          "call now: "
          "inspect, edit, run the tests, or task_complete only after verification passed.";
    p.messages.push_back({{"role", "user"}, {"content", nudge}});
    co_return std::nullopt;
  }
  p.messages.push_back({{"role", "assistant"}, {"content", text}});
  auto nudge = [&p](std::string message) {
    p.messages.push_back({{"role", "user"}, {"content", std::move(message)}});
  };
  // A task that needs the screen or the browser is told to use those tools, twice at most.
  if (p.empty_streak <= 2 && p.kinds.visual_words) {
    nudge(!p.kinds.desktop_task
              ? "This task explicitly requires local computer or browser control. Use the available "
                "computer/browser tools now. Start with computer_capture for screen inspection or "
                "browser_open for "
                "a web task, then continue with click/type/scroll/key tools as needed. Do not refuse; these "
                "tools "
                "are authorized in this environment."
          : !p.kinds.forbids_bash
              ? "This task explicitly requires local desktop or external tool control. Use the available "
                "computer/browser/bash tools now. Observe the current state, investigate what is missing, "
                "choose "
                "the next action from evidence, act, and verify the requested result. If observation results "
                "list "
                "installer/app/archive paths matching the named application/tool, inspect and act on those "
                "named-tool candidates first."
              : "This task explicitly requires local desktop or external tool control. Use the available "
                "non-shell "
                "computer/browser tools now. Observe the current state, choose the next action from "
                "evidence, act, "
                "and verify the requested result. Do not use Bash.");
    co_return std::nullopt;
  }
  if (p.current_item) {
    const std::string item = clip_text_collapsed(p.current_item->desc, 220);
    if (p.empty_streak >= 8)
      co_return end(p, ExecuteEnd::failed,
                    "Task completion rejected: persistent run plan still has unfinished item: " + item);
    nudge("NOT DONE — .sivo/plan.json still has unfinished items. Current required item: " + item +
          ". Use real tools to work exactly this item now; do not summarize or declare completion.");
    co_return std::nullopt;
  }
  // The files the request requires that do not exist yet, in request order. (The compile checks
  // of existing source files do not apply here: a request naming a source file is a code task.)
  std::vector<std::string> missing;
  for (const auto& name : placed_requested_files(p.core_request)) {
    std::error_code ec;
    if (!fs::exists(resolve_in_worktree(p, name), ec)) missing.push_back(name);
  }
  if (!missing.empty()) {
    std::string list;
    for (size_t i = 0; i < missing.size() && i < 10; ++i) list += (i ? ", " : "") + missing[i];
    if (p.empty_streak >= 8)
      co_return end(
          p, ExecuteEnd::failed,
          "Could not finish: after repeated attempts these required files were never created: " + list +
              ". The work that did complete is preserved — this needs a different strategy or your input.");
    nudge("NOT DONE — these required files do not exist yet: " + list +
          ". Do not stop or summarize. Create each missing file now with write_file (full contents), then "
          "verify it. "
          "Keep going until every one of them exists.");
    co_return std::nullopt;
  }
  // Below six replies in a row, the files already there are checked first: a required file that
  // fails its check, then a Python name a changed module no longer gives its consumers.
  if (p.empty_streak < 6) {
    std::vector<fs::path> existing;
    for (const auto& name : placed_requested_files(p.core_request)) {
      std::error_code ec;
      const fs::path path = resolve_in_worktree(p, name);
      if (fs::exists(path, ec)) existing.push_back(path);
    }
    std::optional<std::string> held;
    const Env& env = p.env;
    const std::vector<std::string> touched = p.touched;
    auto checking = off_loop(p, [&held, &existing, &env, &touched] {
      const code_checks::CodeCheckServices services{env};
      held = failing_files_message(existing, [&services](const fs::path& file) -> std::optional<std::string> {
        const std::string ext = text::ascii_lower(file.extension().string());
        std::string report;
        if (ext == ".py") report = code_checks::run_py_compile_check(services, file);
        if (ext == ".js" || ext == ".mjs" || ext == ".cjs")
          report = code_checks::run_javascript_syntax_check(services, file);
        if (report.empty() || !code_checks::output_reports_failure(report)) return std::nullopt;
        return report;
      });
      if (!held) held = cross_file_message(touched);
    });
    co_await std::move(checking);
    if (held) {
      nudge(std::move(*held));
      co_return std::nullopt;
    }
  }
  // The ladder: ever sharper nudges, then the end after the fourth reply in a row without a call.
  const bool files_required = p.touched.empty() && p.run.request_read().changes_files != Tristate::no;
  const std::string reply_text = text;
  switch (p.empty_streak) {
    case 1:
      nudge(files_required ? "STOP: you indicated the task is complete but ZERO files were actually created "
                             "or changed. The "
                             "task requires a concrete file action. You MUST call write_file, edit_file, or "
                             "bash to create or "
                             "modify the files NOW. Do not summarize what you plan to do — call the tool "
                             "that writes the files."
            : p.kinds.forbids_bash
                ? "You are in execute mode and still have work to do. Do not stop or summarize yet. Take the "
                  "next "
                  "pending step using real non-shell tools now. If you need context, start with "
                  "computer_capture, "
                  "browser_screenshot, list_files, or read_file. Do not use Bash."
                : "You are in execute mode and still have work to do. Do not stop or summarize yet. Take the "
                  "next "
                  "pending step using real tools now. If you need workspace context, start with list_files, "
                  "read_file, or bash. If you need to create or change files, call write_file or edit_file "
                  "after "
                  "inspecting the current state.");
      co_return std::nullopt;
    case 2:
      nudge(files_required
                ? "You have now responded twice without calling any tools, and NO files have been "
                  "written despite the task requiring it. Pending step: " +
                      pending_step(p.todo) +
                      ". Call write_file or edit_file RIGHT NOW — a text response is not acceptable."
                : "You still have not called any tools. Current pending step: " + pending_step(p.todo) +
                      ". Use at least one concrete tool call right now and move the build forward. Do not "
                      "explain what you plan to do — do it.");
      co_return std::nullopt;
    case 3:
      nudge(files_required ? "FINAL WARNING: three responses with no tool calls and no files written. This "
                             "task cannot be marked "
                             "done without file changes. Call write_file or edit_file immediately or this "
                             "run will be rejected."
            : p.kinds.forbids_bash
                ? "Final nudge before this run is marked stalled: emit a concrete non-shell tool call now. "
                  "Start with "
                  "computer_capture, browser_screenshot, list_files, read_file, write_file, or edit_file as "
                  "appropriate. No prose-only reply."
                : "Final nudge before this run is marked stalled: emit a concrete tool call now. Start with "
                  "bash, "
                  "list_files, read_file, write_file, or edit_file as appropriate. No prose-only reply.");
      co_return std::nullopt;
    default:
      break;
  }
  if (files_required)
    co_return end(
        p, ExecuteEnd::failed,
        "Task completion rejected: the task required file changes but no files were actually created or "
        "modified after " +
            std::to_string(p.empty_streak) +
            " attempts to prompt. The agent produced text output only. Last response:\n" + reply_text);
  p.run.record_stall_reason("stall_empty_responses_done_exit");
  if (p.kinds.desktop_task || p.in.has_required_outputs)
    co_return end(
        p, ExecuteEnd::completed,
        "Could not complete the task: execution stalled before the requested desktop-app work and output "
        "artifact were verified. No successful tool action produced the requested result. Last model "
        "response:\n" +
            reply_text);
  co_return end(p, ExecuteEnd::completed,
                "Agent stalled during execution (4 empty responses). Last:\n" + reply_text);
}

}  // namespace sivo::operator_::execute::phase_loop
