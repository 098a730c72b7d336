#include "operator/kernel/agent_kernel_loop.h"
#include "operator/code_checks/tool_checks.h"
#include "operator/run_gates/file_effect.h"
#include "operator/text/request/target.h"

namespace sivo::operator_::kernel::kernel_loop {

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
  Result<json> reply = co_await ports.model->call_model(body);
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
asio::awaitable<PageCheckVerdict> with_behavior_check(KernelPorts& ports, KernelState& s,
                                                       const std::optional<std::string>& text,
                                                       PageCheckVerdict verdict) {
  if (verdict.outcome != PageCheckVerdict::Outcome::passed || !ports.pages->has_behavior_hooks() || !text)
    co_return verdict;
  const bool hooks = text->find("__sivoSelfTest") != std::string::npos ||
                     text->find("__sivoState") != std::string::npos ||
                     text->find("__sivoActions") != std::string::npos;
  if (!hooks) co_return verdict;
  const bool is_game = request_makes_game(s.model_goal, s.in.run->request_read());
  auto checking = ports.pages->check_behavior(*s.in.primary_artifact, is_game);
  PageCheckVerdict behavior = co_await std::move(checking);
  if (behavior.outcome == PageCheckVerdict::Outcome::failed) {
    emit(ports, s,
         {{"type", "op_thinking"},
          {"label",
           "Behavior/play verification FAILED - the artifact renders but does not actually work; not done "
           "until fixed."}});
  } else if (behavior.outcome == PageCheckVerdict::Outcome::not_run) {
    emit(ports, s,
         {{"type", "op_thinking"},
          {"label",
           "Behavior verifier could not run (infra) after retries - treating as UNVERIFIED, not a pass; will "
           "not ship as done."}});
  }
  co_return behavior;
}

// A failing in-page self-test is audited before the model hears of it: an independent model call
// recomputes the expected value from the request and a reference found on the web, and its verdict
// is advice appended to the feedback. Nothing without the switch, a self-test failure and the page.
asio::awaitable<std::optional<std::string>> run_domain_oracle(KernelPorts& ports, KernelState& s,
                                                              const std::string& failure) {
  if (!domain_oracle_enabled(*s.env) || failure.find("self_test_failed") == std::string::npos ||
      !s.in.primary_artifact || !ports.tools)
    co_return std::nullopt;
  const std::optional<std::string> page = read_whole_file(*s.in.primary_artifact);
  if (!page) co_return std::nullopt;
  const std::string query = oracle_query(s.in.raw_goal, failure);
  emit(ports, s, {{"type", "op_thinking"}, {"label", "Self-test oracle sanity-check: " + query}});
  auto searching =
      ports.tools->execute_tool(child_context(s.in.run), "web_search", {{"query", query}, {"limit", 3}});
  const std::string results = co_await std::move(searching);
  std::string fetched;
  if (const std::optional<std::string> url = first_result_url(results)) {
    auto fetching = ports.tools->execute_tool(child_context(s.in.run), "web_fetch", {{"url", *url}});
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
  Result<json> reply = co_await ports.model->call_model(body);
  if (!reply) {
    log::out("[agent_kernel] self-test oracle audit: model call failed: " + reply.error().message);
    co_return std::nullopt;
  }
  co_return oracle_feedback(*reply);
}

namespace {

// A claim the run's evidence backs: what still holds, and what no longer does, in the log.
void log_honesty_backing(const KernelState& s, const HandleRecheck& checked) {
  const auto joined = [](const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += (out.empty() ? "" : "; ") + line;
    return out;
  };
  log::out(fmt::format("{} completion backed by {} checked handle(s): {}", s.iter_prefix(), checked.holding.size(),
                       joined(checked.holding)));
  if (!checked.lapsed.empty())
    log::out(fmt::format("{} and {} that no longer hold: {}", s.iter_prefix(), checked.lapsed.size(),
                         joined(checked.lapsed)));
}

}  // namespace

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

namespace {

// The same failure of a completion check a fourth time in the run (or later) is let through with
// its caveat rather than refused without end: the ship gate's verdict still names it. True when it
// is let through (the run is then marked as accepted with defects and the log says which check).
bool accept_repeated_failure(KernelState& s, std::string_view check, bool repeated, uint32_t failures,
                             std::string_view failure) {
  if (!repeated || failures < 4) return false;
  s.accepted_with_defects = true;
  log::out(fmt::format("[Operator] {} reported the same problem {} times: accepting with the caveat - {}",
                       check, failures, failure));
  return true;
}

}  // namespace

// A game, or a page with its own behaviour hooks, is tried at completion by the behaviour
// verifier rather than looked at by the page check: passed, refused with what failed when its
// controls were tried, or refused as unverified. (Its verdict is kept for the unchanged page, so
// the page build's play rounds after the kernel do not drive it again.)
asio::awaitable<bool> completion_behavior_check(KernelPorts& ports, KernelState& s,
                                                 const ReplyToolCall& call, const fs::path& page,
                                                 bool is_game) {
  auto checking = ports.pages->check_behavior(page, is_game);
  const PageCheckVerdict verdict = co_await std::move(checking);
  if (verdict.outcome == PageCheckVerdict::Outcome::passed) {
    note_verification_level(s, 2);
    co_return true;
  }
  if (verdict.outcome == PageCheckVerdict::Outcome::failed) {
    std::string failure = verdict_failure_text(verdict);
    if (failure.empty()) failure = "the behaviour check failed";
    s.last_issue = failure;
    s.completion_behavior_failures = saturating_add(s.completion_behavior_failures, 1);
    const bool repeated = s.last_completion_behavior_failure == failure;
    s.last_completion_behavior_failure = failure;
    if (accept_repeated_failure(s, "behaviour verifier", repeated, s.completion_behavior_failures, failure))
      co_return true;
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
  const std::optional<std::string> text = read_whole_file(page);
  if (!text || text::trim(*text).empty()) co_return true;
  const bool is_game =
      request_makes_game(s.model_goal, s.in.run->request_read()) || run_gates::is_keyboard_realtime_game(*text);
  const bool hooks = text->find("__sivoSelfTest") != std::string::npos ||
                     text->find("__sivoState") != std::string::npos ||
                     text->find("__sivoActions") != std::string::npos;
  // A page the page build goes on to play and repair is its game by the build's own reading of the
  // request, even where the kernel's reading of the page alone finds no game (its hooks then come
  // from the kernel's own rewiring): the build's play and repairs judge it, not this claim.
  if ((is_game || hooks) && !ports.game_played_after && ports.pages->has_behavior_hooks()) {
    auto checking = completion_behavior_check(ports, s, call, page, is_game);
    co_return co_await std::move(checking);
  }
  PageCheckVerdict verdict;
  if (ports.pages->has_page_check()) {
    // With a test-first contract the page is checked against the same properties (the request is
    // a named local: a temporary inside the awaited call is not kept safely across the suspension).
    const std::string request = s.acceptance_properties.empty()
                                    ? s.model_goal
                                    : s.model_goal + acceptance_contract_text(s.acceptance_properties);
    verdict = co_await ports.pages->check_page(page, request);
  } else {
    verdict.reason = "no page checker is installed";
  }
  // The browser check is part of the run's record, whatever it found.
  {
    const std::string defects = joined_errors(verdict);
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
    std::string defects = joined_errors(verdict);
    if (defects.empty()) defects = "the page check failed";
    s.completion_page_check_failures = std::min(s.completion_page_check_failures + 1, UINT32_MAX - 1);
    const bool repeated = s.last_completion_page_failure == defects;
    s.last_completion_page_failure = defects;
    s.last_issue = defects;
    auto auditing = run_domain_oracle(ports, s, defects);
    const std::string audit = (co_await std::move(auditing)).value_or("");
    const std::string fix_in_page =
        "NOT DONE YET - " + defects +
        "\n\nFix those in the page itself with write_file/str_replace (do not add self-test or "
        "verification code - the page is checked from the outside), then call task_complete again." +
        audit;
    if (s.limits.plateau_v2) {
      climb_plateau_ladder(ports, s, *text, verdict.errors.size(), defects);
      if (s.ship_best) {
        add_result(
            s, call.id,
            "NOT DONE YET - " + defects +
                "\n\nNo attempt is left: the best one goes back on disk for the final check before it ships.",
            true);
        co_return false;
      }
      add_result(s, call.id, fix_in_page, true);
      co_return false;
    }
    if (accept_repeated_failure(s, "page check", repeated, s.completion_page_check_failures, defects))
      co_return true;
    add_result(s, call.id, fix_in_page, true);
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
  std::vector<fs::path> files;
  for (const auto& path : s.touched_files())
    if (!text::ascii_lower(path).ends_with(".py")) files.emplace_back(path);
  if (files.empty()) co_return true;
  const code_checks::SourceParseVerdict verdict = co_await ports.code->parse_written_sources(std::move(files));
  log::out(
      fmt::format("{} source gate: {}", s.iter_prefix(), code_checks::describe_source_parse_verdict(verdict)));
  const auto* failed = std::get_if<code_checks::DoesNotParse>(&verdict);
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
      const std::optional<std::string> expected = run_gates::extract_expected_output_phrases(s.model_goal);
      // What the request says is printed is the output of the program it names: a module of the
      // run the request does not name prints nothing of its own and is only compiled. A request
      // that names none of them has each one run.
      const std::string goal = text::ascii_lower(s.model_goal);
      auto named = [&goal](const std::string& file) {
        return goal.find(text::ascii_lower(fs::path(file).filename().string())) != std::string::npos;
      };
      const bool any_named = std::ranges::any_of(check.python_files, named);
      for (const auto& file : check.python_files) {
        // Named before it is awaited: GCC destroys the temporaries of a co_await operand twice.
        auto compiling = ports.code->compile_python(fs::path(file));
        const std::string report = co_await std::move(compiling);
        if (!py_compile_passed(report)) verdict.passed = false;
        verdict.output += py_compile_log_line(file, report);
        // A file that compiles is run when the request says what it prints; a run that did not
        // finish is not held against it.
        if (!verdict.passed || !expected || (any_named && !named(file))) continue;
        auto running = ports.code->run_python_file(fs::path(file),
                                                   run_gates::extract_run_arguments_for_file(s.model_goal, file));
        const std::optional<std::string> printed = co_await std::move(running);
        if (!printed) continue;
        const OutputAssertion assertion = assert_program_output(file, *expected, *printed);
        if (assertion.passed)
          log::out("[agent_kernel] 452-lite output assertion PASSED (" + quoted_phrase(*expected) +
                   " in stdout)");
        verdict.passed = assertion.passed;
        verdict.output += assertion.line;
      }
    } else {
      auto harnessing = ports.code->code_task_harness(check.harness_folder);
      std::tie(verdict.passed, verdict.output) = co_await std::move(harnessing);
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
  const std::vector<std::string> files = requested_output_names(s.model_goal, s.in.run->request_read());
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

// Each awaited call takes named arguments only: the compiler mishandles temporaries in an awaited
// call.
asio::awaitable<PageCheckVerdict> KernelArtifactChecks::render(fs::path page, bool expects_canvas) {
  auto rendering = ports_.pages->render_page(std::move(page), expects_canvas);
  PageCheckVerdict verdict = co_await std::move(rendering);
  co_return verdict;
}
asio::awaitable<PageCheckVerdict> KernelArtifactChecks::playability(fs::path page) {
  auto playing = ports_.pages->play_page(std::move(page));
  PageCheckVerdict verdict = co_await std::move(playing);
  co_return verdict;
}
asio::awaitable<PageCheckVerdict> KernelArtifactChecks::behavior(fs::path page, std::string request) {
  auto trying = ports_.pages->behavior_page(std::move(page), std::move(request));
  PageCheckVerdict verdict = co_await std::move(trying);
  co_return verdict;
}
asio::awaitable<std::optional<std::string>> KernelArtifactChecks::code_check(fs::path file) {
  auto checking = ports_.code->code_check_file(std::move(file));
  std::optional<std::string> report = co_await std::move(checking);
  co_return report;
}
asio::awaitable<std::optional<run_gates::ScriptRunOutcome>> KernelArtifactChecks::run_script(
    run_gates::ScriptRunRequest run) {
  auto running = ports_.code->run_script(std::move(run));
  std::optional<run_gates::ScriptRunOutcome> ran = co_await std::move(running);
  co_return ran;
}
asio::awaitable<std::optional<std::string>> KernelArtifactChecks::backend_run_check(fs::path folder,
                                                                                    bool full) {
  auto checking = ports_.backend->backend_run_check(std::move(folder), full);
  std::optional<std::string> failure = co_await std::move(checking);
  co_return failure;
}

// The finished-artifact battery before the page's own check: the artifact exists, renders and
// works (a keyboard game plays), a file that is no page passes its code check and prints what the
// request says, and a backend beside it boots and answers. False when the claim is refused.
asio::awaitable<std::optional<std::string>> check_finished_artifact(KernelPorts& ports, KernelState& s,
                                                                    std::optional<fs::path> target) {
  KernelArtifactChecks battery(ports);
  run_gates::TargetArtifactChecks checks{
      .ports = battery, .repeats = &s.in.run->repeat_counts, .read = s.in.run->request_read()};
  // The request is a named local: a temporary inside the awaited call is not kept safely across
  // the suspension.
  const std::string request = s.in.raw_goal;
  co_return co_await run_gates::check_target_artifact(checks, target, request);
}

asio::awaitable<bool> finished_artifact_gate(KernelPorts& ports, KernelState& s, const ReplyToolCall& call) {
  std::optional<std::string> failure = co_await check_finished_artifact(ports, s, s.in.primary_artifact);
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
asio::awaitable<pipeline_steps::ProjectTestRun> run_project_tests_now(KernelPorts& ports, KernelState& s,
                                                                std::chrono::seconds limit) {
  pipeline_steps::BashRunner bash = [&ports, &s](std::string command, fs::path folder,
                                           std::chrono::seconds bound) -> asio::awaitable<std::string> {
    json args = {{"command", "cd " + shell_single_quote(folder.string()) + " && " + command},
                 {"timeout_sec", bound.count()}};
    auto running = ports.tools->execute_tool(child_context(s.in.run), "bash", std::move(args));
    std::string result = co_await std::move(running);
    co_return result;
  };
  auto testing = pipeline_steps::run_project_tests(*s.tests.plan, limit, std::move(bash),
                                                    code_checks::is_cargo_environment_failure);
  pipeline_steps::ProjectTestRun run = co_await std::move(testing);
  co_return run;
}

// Looks for how the project near the paths tests itself, once per run: the anchor is the first
// path of a kind that has tests (else the first path, else the run's project), a relative one
// read from the run's worktree or project folder, where its file tools land it.
void prepare_project_tests(KernelState& s, const std::vector<std::string>& paths) {
  s.tests.prepared = true;
  std::optional<fs::path> root;
  if (s.in.run && s.in.run->worktree)
    root = s.in.run->worktree->folder;
  else if (s.in.run && !s.in.run->project_folder.empty())
    root = s.in.run->project_folder;
  pipeline_steps::ProjectTestSetupCache cache;
  cache.find(paths, root);
  s.tests.plan = cache.setup();
}

// The before-picture, before the run's first write: kept when the tests passed or failed on their
// own assertions; any other outcome switches the gate off for the run.
asio::awaitable<void> take_tests_before_picture(KernelPorts& ports, KernelState& s, const ToolCall& call) {
  if (s.tests.prepared || !is_write_family_tool(call.name) || !ports.tools) co_return;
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
  pipeline_steps::ProjectTestRun before = co_await run_project_tests_now(ports, s, std::chrono::seconds(240));
  log::out(fmt::format("[project_tests] baseline command={} outcome={} failing={} counts={}", before.display,
                       pipeline_steps::test_verdict_name(before.verdict),
                       before.counted ? fmt::format("Some({})", before.failed) : std::string("None"),
                       before.counted
                           ? fmt::format("Some({} passed, {} failed)", before.passed, before.failed)
                           : std::string("None")));
  emit(ports, s, {{"type", "op_thinking"}, {"label", pipeline_steps::describe_tests_before_picture(before)}});
  if (before.verdict == pipeline_steps::TestVerdict::passed || before.verdict == pipeline_steps::TestVerdict::failed)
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
  auto counting = ports.tools->execute_tool(child_context(s.in.run), "bash", std::move(args));
  const std::string result = co_await std::move(counting);
  const bool usable = pipeline_steps::shell_exit_code(result) == 0;
  const std::optional<uint64_t> lines = added_lines(pipeline_steps::shell_output(result), usable, candidates);
  if (lines && *lines < 8) co_return true;
  log::out(fmt::format("[project_tests] iter={} asked once for a test to go with this change", s.iteration));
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
  if (touched.empty() || !ports.tools || s.tests.gave_up) co_return true;
  if (!s.tests.prepared) prepare_project_tests(s, touched);
  if (!s.tests.plan) co_return true;
  if (!s.tests.after_run_done || s.tests.mutations_at_after_run != s.successful_mutations) {
    emit(ports, s,
         {{"type", "op_thinking"},
          {"label", "running the project's tests before this can finish: `" + s.tests.plan->display + "`"}});
    const pipeline_steps::ProjectTestRun after =
        co_await run_project_tests_now(ports, s, std::chrono::seconds(420));
    TestsVerdict verdict = judge_after_run(s.tests.baseline, after);
    log::out(fmt::format("[project_tests] iter={} after command={} outcome={} failing={} blocks={}",
                         s.iteration, after.display, pipeline_steps::test_verdict_name(after.verdict),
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
  std::string page_text = read_whole_file(*s.in.primary_artifact).value_or("");
  // The request read says game, or the page itself plays as a keyboard game.
  const bool is_game = read.makes == "game" || run_gates::is_keyboard_realtime_game(page_text);
  AcceptanceDrive drive{.page = *s.in.primary_artifact,
                        .page_text = std::move(page_text),
                        .request = s.model_goal,
                        .manifest = acceptance_verifier_manifest(s.acceptance_properties),
                        .expects_interaction = read.interactive == Tristate::yes,
                        .is_game = is_game,
                        .prior_failure = s.last_test_first_failure.value_or(""),
                        .attempt = static_cast<uint8_t>(std::min<uint32_t>(s.test_first_failures, 254) + 1)};
  emit(
      ports, s,
      {{"type", "op_thinking"},
       {"label", fmt::format("Test-first acceptance gate: driving the page against {} checkable propert{}...",
                             count, property_suffix(count))}});
  auto driving = ports.pages->run_acceptance_verifier(std::move(drive));
  const AcceptanceVerdict verdict = co_await std::move(driving);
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
  if (!agentic_kernel_steer_enabled(*s.env)) co_return true;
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
  auto reviewing = ports.reviewers->review_completion(std::move(in));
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
  {
    const std::optional<HandleRecheck> checked = ports.records->honesty_check();
    const std::optional<std::string> reason =
        checked ? (checked->refusal.empty() ? std::nullopt : std::optional<std::string>(checked->refusal))
                : ports.records->honesty_refusal();
    if (checked && !reason) log_honesty_backing(s, *checked);
    if (reason) {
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
    if (const std::optional<std::string> reason = receipt_not_backed(
            s.model_goal, s.transcript, s.env->get("HOME").value_or(""), s.in.run->request_read())) {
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
  if (run_gates::task_is_effect_on_files(s.in.run.get()) && s.file_sort_refusals < 2) {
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
    const bool page = is_web_page_path(s.in.primary_artifact);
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

}  // namespace sivo::operator_::kernel::kernel_loop
