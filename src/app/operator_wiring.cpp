#include "app/operator_wiring.h"

#include <algorithm>
#include <mutex>

#include "chat/decide/decision_call.h"
#include "chat/decide/local_tagger.h"
#include "chat/state/chat_lane_slots.h"
#include "chat/state/chat_state.h"
#include "chat/web/search_results_text.h"
#include "core/env.h"
#include "core/private_temp.h"
#include "core/time.h"
#include "core/user_folders.h"
#include "db/database.h"
#include "http/blocking_pool.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/model_folders.h"
#include "operator/branches/run_plan.h"
#include "operator/build/agentic_review_lane.h"
#include "operator/build/artifact_build.h"
#include "operator/build/behaviour_reuse.h"
#include "operator/build/node_project_build.h"
#include "operator/build/play_reuse.h"
#include "operator/build/trivial_page.h"
#include "operator/build/vision_review.h"
#include "operator/build/website_writer.h"
#include "operator/checks/auto_checks.h"
#include "operator/checks/nav_context.h"
#include "operator/checks/request_helpers.h"
#include "operator/checks/requested_exports.h"
#include "operator/checks/tool_checks.h"
#include "operator/entry/operator_run.h"
#include "operator/execute/degraded_synthesis.h"
#include "operator/execute/execute_phase.h"
#include "operator/execute/final_cargo_gate.h"
#include "operator/execute/intent_sentences.h"
#include "operator/execute/node_long_run.h"
#include "operator/gates/rich_reply.h"
#include "operator/gates/run_summary.h"
#include "operator/jobs/operator_inbox.h"
#include "operator/kernel/file_sort.h"
#include "operator/model/agent_record.h"
#include "operator/model/app_operator_call.h"
#include "operator/model/app_tool_services.h"
#include "operator/model/local_policy.h"
#include "operator/model/operator_model_select.h"
#include "operator/model/operator_persona.h"
#include "operator/run/auto_preview.h"
#include "operator/run/build_support.h"
#include "operator/run/run_events.h"
#include "operator/run/task_hash.h"
#include "operator/shell/code_task_guard.h"
#include "operator/text/artifact_request_check.h"
#include "operator/tools/security_screens.h"
#include "operator/verify/behavior_verifier.h"
#include "operator/verify/behaviour_probe.h"
#include "operator/verify/browser_probe.h"
#include "operator/verify/gameplay_verifier.h"
#include "operator/verify/page_check.h"
#include "operator/verify/page_quality.h"
#include "operator/verify/walkthrough_report.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::app {

namespace {

using nlohmann::json;

boost::asio::awaitable<Result<json>> call_model(server::AppState& state,
                                                std::shared_ptr<operator_::RunContext> run, json body) {
  auto work = [&state, run = std::move(run), body = std::move(body)] {
    return operator_::call_operator_model_for_run(state, ProcessEnv::instance(), SystemClock::instance(), run,
                                                  body);
  };
  co_return co_await server::run_blocking_work(state, std::move(work));
}

boost::asio::awaitable<std::string> execute_tool(server::AppState& state,
                                                 std::shared_ptr<operator_::RunContext> run, std::string tool,
                                                 json args) {
  operator_::ToolCall call{std::move(tool), std::move(args)};
  co_return co_await operator_::await_operator_tool_call(
      state, ProcessEnv::instance(), SystemClock::instance(), std::move(run), std::move(call));
}

boost::asio::awaitable<Result<std::string>> ask_decision(server::AppState& state,
                                                         operator_::LaneDecisionAsk ask) {
  chat::DecisionLanes lanes = chat::DecisionLanes::for_state(state, nullptr);
  // The chat lane's single slot is kept for its conversation's cached prefix; a run's own lane
  // (another engine) holds no chat to protect, so its decisions are asked there directly.
  if (ask.port != state.lanes->ports.main) lanes.decisions_share_chat_lane = true;
  chat::DecisionRequest request{.time_limit_secs = ask.time_limit_secs,
                                .messages = std::move(ask.messages),
                                .schema = std::move(ask.schema),
                                .max_tokens = ask.max_tokens,
                                .port = ask.port};
  co_return co_await chat::ask_decision_lanes(lanes, std::move(request));
}

boost::asio::awaitable<std::optional<operator_::RequestTags>> tag_request(server::AppState& state,
                                                                          std::string text) {
  if (!state.lanes) co_return std::nullopt;
  const chat::DecisionLanes lanes = chat::DecisionLanes::for_state(state, nullptr);
  std::optional<chat::LocalTurnTags> tags =
      co_await chat::classify_turn_locally(lanes.reach, state.lanes->ports.tagger, std::move(text));
  if (!tags) co_return std::nullopt;
  co_return operator_::RequestTags{std::move(tags->gating), std::move(tags->advisory_class_a)};
}

// The run's rich final report: the answer composer's is kept under its answer; any other caller
// gets the one kept for the answer, else one composed from what it hands over.
std::optional<json> final_report(const operator_::FinalReportAsk& ask) {
  namespace gates = operator_::gates;
  if (!gates::rich_final_report_enabled()) return std::nullopt;
  if (!ask.keep && ask.reports != nullptr)
    if (std::optional<json> kept = ask.reports->get(ask.account_id, ask.answer)) return kept;
  gates::RichFinalReport report = gates::compose_run_summary({.request = ask.request,
                                                              .summary = ask.answer,
                                                              .changed_paths = ask.changed_paths,
                                                              .issue_lines = ask.issue_lines,
                                                              .evidence_paths = ask.evidence_paths,
                                                              .status_hint = ask.status_hint},
                                                             gates::default_python_compiler());
  json shown = gates::rich_final_report_json(report);
  if (ask.keep && ask.reports != nullptr) ask.reports->put(ask.account_id, ask.answer, shown);
  return shown;
}

// The run's reply as its rendered rich report, the report kept under the reply.
std::optional<std::string> rich_final_reply(const operator_::RichReplyAsk& ask) {
  namespace gates = operator_::gates;
  return gates::compose_rich_reply({.request = ask.request,
                                    .summary = ask.closing_text,
                                    .changed_paths = ask.written,
                                    .issue_lines = ask.issues,
                                    .evidence_paths = ask.touched,
                                    .status_hint = std::nullopt},
                                   gates::default_python_compiler(), ProcessEnv::instance(), ask.reports,
                                   ask.account_id);
}

// The code pipeline's hand-off to the execute layer, and its outcome back.
boost::asio::awaitable<operator_::ExecuteResult> run_execute_phase(server::AppState& state,
                                                                   operator_::ExecuteHandOff hand) {
  namespace ex = operator_::execute;
  ex::ExecuteInputs in;
  in.request = hand.task;
  in.findings = hand.findings;
  in.plan = hand.plan_text;
  int n = 0;
  for (auto& step : operator_::branches::plan_steps(hand.plan_text))
    in.plan_steps.push_back(ex::PlanStep{.id = std::to_string(++n), .description = std::move(step)});
  for (const auto& item : hand.todo) {
    in.todo.push_back(operator_::todo_item_text(item));
    if (item.value("status", "") == "completed") in.todo_done.push_back(in.todo.back());
  }
  in.worktree_root = hand.worktree ? hand.worktree->project_dir : hand.project_dir;
  std::error_code ec;
  if (std::filesystem::exists(hand.plan_path, ec)) in.run_plan_path = hand.plan_path;
  in.goal_root_hash = operator_::goal_root_hash(hand.run->core_request);
  in.model = hand.model;
  in.model_port = hand.model_port;
  in.server_port = hand.server_port;
  in.run_started = hand.run_start;
  in.shared_iterations = std::make_shared<std::atomic<uint32_t>>(hand.iterations);
  in.extra_guidance = hand.context_notes;
  in.has_required_outputs = hand.names_its_outputs;
  in.hooks = std::move(hand.hooks);
  // The phase's doors: the run's model call and the executor under the phase's role (the shell and
  // desktop tools held back from a run of another origin as the run's own door does). The awaited
  // calls take named arguments only: the compiler mishandles temporaries in an awaited call.
  in.ports.env = &ProcessEnv::instance();
  in.ports.database = state.database.get();
  std::shared_ptr<operator_::RunContext> run = hand.run;
  in.ports.call_model = [&state, run](json body) -> boost::asio::awaitable<Result<json>> {
    Result<json> reply = co_await operator_::call_run_model(state, run, std::move(body));
    co_return reply;
  };
  in.ports.execute_tool = [&state, run](std::string tool, json args,
                                        std::string role) -> boost::asio::awaitable<std::string> {
    if (std::optional<std::string> refused = operator_::powers_refusal(*run, tool)) co_return *refused;
    operator_::ToolCall call{std::move(tool), std::move(args)};
    std::string result = co_await operator_::await_operator_tool_call(
        state, ProcessEnv::instance(), SystemClock::instance(), run, std::move(call), std::move(role));
    co_return result;
  };
  // What the phase learns (a failing call's lesson, the trace's checkpoint) goes to the learning
  // store redacted, as research's does.
  if (std::shared_ptr<operator_::OperatorServices> services = operator_::operator_services(state);
      services->store_learning)
    in.ports.remember = [&state, services](std::string category, std::string line) {
      services->store_learning(state, std::move(category), operator_::redact_for_record(line));
    };
  in.trace = hand.trace;
  in.ports.check_edit = ex::node_edit_check_port(state, run);
  in.ports.benchmark_tests = ex::node_benchmark_tests_port(state, run);
  // The guards of a long run: the broker's pause, git checkpoints in the run's own worktree, the
  // compaction budget of the run's lane.
  in.isolated_worktree = hand.worktree.has_value();
  ex::add_node_long_run_ports(state, run, hand.model_port, in);
  in.ports.steer = operator_::build::node_build_steerer(state, operator_::operator_services(state)->data_dir);
  std::shared_ptr<std::atomic<uint32_t>> iterations = in.shared_iterations;
  ex::ExecuteOutcome out = co_await ex::run_execute_phase(std::move(in), *hand.run);
  operator_::ExecuteResult result;
  switch (out.end) {
    case ex::ExecuteEnd::completed:
      result.end = operator_::ExecuteEnd::completed;
      break;
    case ex::ExecuteEnd::failed:
      result.end = operator_::ExecuteEnd::failed;
      break;
    case ex::ExecuteEnd::timed_out:
      result.end = operator_::ExecuteEnd::timed_out;
      break;
    case ex::ExecuteEnd::cancelled:
      result.end = operator_::ExecuteEnd::cancelled;
      break;
    case ex::ExecuteEnd::finished_early:
      result.end = operator_::ExecuteEnd::finished_early;
      break;
  }
  result.text = std::move(out.text);
  result.iterations = std::max(iterations->load(), out.iterations);
  result.checkpointed = out.checkpointed;
  result.ends_run = out.ends_run;
  result.files_changed = std::move(hand.files_changed);
  for (auto& f : out.touched_files)
    if (std::ranges::find(result.files_changed, f) == result.files_changed.end())
      result.files_changed.push_back(f);
  result.issues = std::move(hand.issues);
  // Execution that degraded ends with a tool-less answer from what the run found and planned.
  ex::SynthesisInputs synthesis{
      .task = hand.task,
      .findings = hand.findings,
      .plan = hand.plan_text,
      .models = {hand.model},
      .call_model = [&state, run](json body) -> boost::asio::awaitable<Result<json>> {
        Result<json> reply = co_await operator_::call_run_model(state, run, std::move(body));
        co_return reply;
      }};
  const bool own_source = operator_::checks::is_own_source_repo_task(run->core_request, run->request_read());
  auto synthesizing =
      ex::synthesize_degraded_result(result, std::move(synthesis), own_source, hand.names_its_outputs);
  (void)co_await std::move(synthesizing);
  co_return result;
}

// The final source gate: every written file read by its own language's checker, cargo in the shell
// sandbox.
std::vector<std::string> check_written_files(server::AppState& state, const std::vector<std::string>& files) {
  const operator_::ToolExecutorServices tools =
      operator_::operator_tool_services(state, ProcessEnv::instance(), SystemClock::instance());
  operator_::checks::CodeCheckServices checks{ProcessEnv::instance(), tools.script_parser};
  if (tools.sandbox != nullptr)
    checks.sandbox =
        operator_::checks::shell_sandbox_wrap(*tools.sandbox, kOwnerAccountId, ProcessEnv::instance());
  std::vector<std::filesystem::path> paths(files.begin(), files.end());
  return operator_::checks::run_auto_checks_for_files(checks, paths);
}

// The final cargo gate: cargo check in the shell sandbox, a worktree run's target folder shared by
// the runs on its repository.
operator_::CargoCheckRun final_cargo_check(server::AppState& state, const std::filesystem::path& data_dir,
                                           const std::vector<std::string>& rs_files,
                                           const std::optional<std::filesystem::path>& repo_root) {
  std::optional<std::filesystem::path> target_dir;
  if (repo_root)
    if (Result<std::filesystem::path> temp = ensure_private_temp_root(data_dir))
      target_dir = operator_::operator_target_cache_dir(*temp, *repo_root);
  const operator_::ToolExecutorServices tools =
      operator_::operator_tool_services(state, ProcessEnv::instance(), SystemClock::instance());
  operator_::checks::CodeCheckServices checks{ProcessEnv::instance(), tools.script_parser};
  if (tools.sandbox != nullptr)
    checks.sandbox =
        operator_::checks::shell_sandbox_wrap(*tools.sandbox, kOwnerAccountId, ProcessEnv::instance());
  return operator_::execute::run_final_cargo_check(checks, rs_files, target_dir);
}

// The operator's model: a model file counts as installed when it is in one of the node's model
// folders, the ones its engine looks in.
std::string select_model(server::AppState& state, const operator_::RunContext& run,
                         const std::filesystem::path& data_dir) {
  if (!state.database) return {};
  providers::ProviderCallScope scope;
  scope.enforced_model = run.model_override;
  db::Database& db = *state.database;
  operator_::OperatorModelSelectServices services{db, nullptr, ProcessEnv::instance(), scope};
  services.operator_agent_model = [&db] { return operator_::operator_agent_model(db); };
  services.model_folders = lanes::model_search_dirs(lanes::FolderContext::from_process(data_dir));
  if (state.lanes) services.main_lane_port = state.lanes->ports.main;
  return operator_::select_operator_model(services);
}

// A request read as a file sort, with the sentence of how far it is, for the run's final status.
std::optional<operator_::FileSortEffect> read_file_sort(std::string_view request) {
  std::optional<operator_::kernel::FileSortCheck> check = operator_::kernel::parse_file_sort_request(request);
  if (!check) return std::nullopt;
  std::string effect = operator_::kernel::file_sort_progress_text(request, *check);
  return operator_::FileSortEffect{.source = std::move(check->source),
                                   .destination = std::move(check->destination),
                                   .kinds = std::move(check->kinds),
                                   .expected = std::move(check->expected),
                                   .missing = std::move(check->missing),
                                   .effect = std::move(effect)};
}

}  // namespace

operator_::OperatorServices node_operator_services(const std::filesystem::path& data_dir) {
  operator_::OperatorServices services = operator_::operator_entry_services();
  services.data_dir = data_dir;
  services.profile_dir = profile_dir(ProcessEnv::instance()).value_or(std::filesystem::path());
  services.call_model = &call_model;
  services.execute_tool = &execute_tool;
  services.search_web_results = &chat::web::search_web_results;
  services.ask_decision = &ask_decision;
  services.tag_request = &tag_request;
  services.select_model = [data_dir](server::AppState& state, const operator_::RunContext& run) {
    return select_model(state, run, data_dir);
  };
  services.final_report = &final_report;
  // Reports read back from stored jobs and events are written again in their own key order.
  operator_::gates::keep_report_key_order();
  services.rich_final_reply = &rich_final_reply;
  services.read_file_sort = &read_file_sort;
  services.screen_tool_call = &operator_::screen_tool_call;
  services.update_persona = [data_dir](std::string_view makes, std::string_view status) {
    operator_::update_operator_persona(data_dir, makes, status);
  };
  services.preview_pages = [data_dir](const Env& env, const std::vector<std::string>& written,
                                      operator_::RunEventSender* events,
                                      const std::shared_ptr<CancelToken>& cancel) {
    operator_::PreviewSettings settings = operator_::preview_settings(env, data_dir);
    settings.cancel = cancel;
    operator_::auto_preview_artifact(settings, written, events);
  };
  services.preview_link = [data_dir](const Env& env, const std::vector<std::string>& files) {
    return operator_::run_end_preview_url(operator_::preview_settings(env, data_dir).uploads_dir, files);
  };
  // The operator's policy lies in the data folder beside the persona its runs update.
  services.local_policy_block = [data_dir](server::AppState& state) {
    return operator_::format_local_policy_block(operator_::load_workspace_local_policy(
        chat::chat_state(state).caches.user_profile_lock, "operator", data_dir));
  };
  services.build_artifact = operator_::build::kernel_artifact_builder({});
  services.build_node_project = &operator_::build::build_node_project;
  // One scan cache for the node's runs: a project's static scan is reused for two minutes.
  auto nav_scans = std::make_shared<operator_::checks::NavScanCache>(SystemClock::instance());
  services.semantic_nav_context = [nav_scans](const std::filesystem::path& project,
                                              std::string_view request) {
    return operator_::checks::build_semantic_nav_context(ProcessEnv::instance(), *nav_scans, project,
                                                         request);
  };
  // The operator's workers share the chat lane's slots (three with an online operator model).
  services.worker_slots = [](server::AppState& state) {
    return state.database
               ? operator_::node_operator_worker_slots(*state.database, chat::plan_chat_slots(state))
               : 1u;
  };
  // A run reads only the messages its own account left for it.
  services.take_inbox = [](server::AppState& state, const operator_::RunContext& run) {
    std::vector<std::string> texts;
    if (!state.database) return texts;
    for (auto& entry : operator_::post_operator_inbox_entry(*state.database, state.auth.settings_locks,
                                                            run.account_id, run.session_key))
      texts.push_back(std::move(entry.msg));
    // The person wrote to the run: what it asked them is no longer its own call to make.
    if (!texts.empty()) (void)operator_::owning_run(run).unanswered_questions.take();
    return texts;
  };
  return services;
}

namespace {

// The node's verifier and gameplay verifier, made on the first check and kept from then on. A
// verifier that cannot be made checks nothing ("not run").
struct VerifierHolder {
  std::mutex lock;
  std::unique_ptr<operator_::verify::Verifier> verifier;
  std::unique_ptr<operator_::verify::GameplayVerifier> gameplay;
  std::string failure;
  std::filesystem::path data_dir;

  operator_::verify::Verifier* get() {
    std::lock_guard<std::mutex> held(lock);
    if (!verifier && failure.empty()) {
      auto config = operator_::verify::browser_probe_config(ProcessEnv::instance(), data_dir,
                                                            operator_::verify::built_modules_dir());
      if (config) {
        verifier = std::make_unique<operator_::verify::Verifier>(std::move(*config));
        gameplay = std::make_unique<operator_::verify::GameplayVerifier>(verifier->probes());
      } else {
        failure = config.error().message;
      }
    }
    return verifier.get();
  }
};

}  // namespace

// The kernel's page check: the page rendered and checked in Chromium by the node's verifier; the
// page build loop's render and gameplay checks through the same verifier. A node without its
// blocking pool checks nothing ("not run").
NodePageChecks node_page_checks(server::AppState& state, const std::filesystem::path& data_dir) {
  auto holder = std::make_shared<VerifierHolder>();
  holder->data_dir = data_dir;
  using operator_::build::CheckResult;
  NodePageChecks checks;
  checks.page_check = [&state, holder](
                          std::filesystem::path page, std::string request,
                          std::string run_id) -> boost::asio::awaitable<operator_::gates::PageCheckVerdict> {
    using Verdict = operator_::gates::PageCheckVerdict;
    operator_::verify::Verifier* verifier = holder->get();
    http::BlockingPool* pool = state.blocking_pool.load();
    if (verifier == nullptr || pool == nullptr) {
      Verdict none;
      none.reason = verifier == nullptr ? "the page checker could not be set up: " + holder->failure
                                        : "the node has no blocking pool for page checks";
      co_return none;
    }
    operator_::verify::RenderProbeRequest probe;
    probe.path = std::move(page);
    probe.request_text = std::move(request);
    probe.task_key = operator_::verify::site_finalize_task_key(run_id);
    const operator_::verify::PageVerdict checked = co_await verifier->check_page(*pool, std::move(probe));
    Verdict verdict;
    switch (checked.status) {
      case operator_::verify::PageStatus::passed:
        verdict.outcome = Verdict::Outcome::passed;
        break;
      case operator_::verify::PageStatus::failed:
        verdict.outcome = Verdict::Outcome::failed;
        verdict.errors.push_back(checked.detail);
        break;
      case operator_::verify::PageStatus::not_run:
        verdict.reason = checked.detail;
        break;
    }
    co_return verdict;
  };
  checks.web.render = [&state, holder](
                          std::filesystem::path page, bool expect_canvas, bool request_gate,
                          std::string request, std::string run_id,
                          std::shared_ptr<CancelToken> cancel) -> boost::asio::awaitable<CheckResult> {
    operator_::verify::Verifier* verifier = holder->get();
    http::BlockingPool* pool = state.blocking_pool.load();
    if (verifier == nullptr || pool == nullptr)
      co_return CheckResult::unjudged("the page checker could not be set up");
    operator_::verify::RenderProbeRequest probe;
    probe.path = std::move(page);
    probe.expect_canvas = expect_canvas;
    probe.cancel = std::move(cancel);
    // The run's own key: the request-specifics gate fails each run's page at most twice.
    probe.task_key = operator_::verify::site_finalize_task_key(run_id);
    if (request_gate) {
      probe.request_text = std::move(request);
      probe.request_specifics = &operator_::check_artifact_against_request;
    }
    const operator_::verify::PageVerdict checked = co_await verifier->check_page(*pool, std::move(probe));
    CheckResult result = checked.status == operator_::verify::PageStatus::passed ? CheckResult::pass()
                         : checked.status == operator_::verify::PageStatus::failed
                             ? CheckResult::fail(checked.detail)
                             : CheckResult::unjudged(checked.detail);
    result.screenshot = checked.screenshot_path;
    co_return result;
  };
  // Every caller of the gameplay verifier shares its verdicts for unchanged pages; the record read
  // for a page is the one of the verdict its bytes got.
  operator_::build::ReusedGameplay gameplay = operator_::build::verify_gameplay_with_reuse(
      [&state, holder](std::filesystem::path page,
                       std::shared_ptr<CancelToken> cancel) -> boost::asio::awaitable<CheckResult> {
        operator_::verify::Verifier* verifier = holder->get();
        http::BlockingPool* pool = state.blocking_pool.load();
        if (verifier == nullptr || pool == nullptr)
          co_return CheckResult::unjudged("the gameplay verifier could not be set up");
        const operator_::verify::GameplayVerdict verdict =
            co_await holder->gameplay->run(*pool, std::move(page), std::move(cancel));
        if (verdict.passed) co_return CheckResult::pass();
        if (verdict.not_judged) co_return CheckResult::unjudged(verdict.text);
        co_return CheckResult::fail(verdict.text);
      },
      [holder](std::filesystem::path page) -> std::optional<nlohmann::json> {
        std::lock_guard<std::mutex> held(holder->lock);
        if (!holder->gameplay) return std::nullopt;
        return holder->gameplay->latest(page);
      });
  checks.web.gameplay = gameplay.check;
  checks.web.gameplay_record = gameplay.record;
  checks.web.record_finalize = [holder](std::string run_id, std::string_view kind, std::filesystem::path page,
                                        bool ran) {
    if (operator_::verify::Verifier* verifier = holder->get())
      verifier->records().record(operator_::verify::site_finalize_task_key(run_id), kind, page, ran);
  };
  checks.finalize_store = [holder]() -> operator_::verify::SiteFinalizeStore* {
    operator_::verify::Verifier* verifier = holder->get();
    return verifier ? &verifier->records() : nullptr;
  };
  checks.web.walk = [&state, holder](std::filesystem::path page, std::shared_ptr<CancelToken> cancel)
      -> boost::asio::awaitable<operator_::build::WalkResult> {
    operator_::build::WalkResult result;
    operator_::verify::Verifier* verifier = holder->get();
    http::BlockingPool* pool = state.blocking_pool.load();
    if (verifier == nullptr || pool == nullptr) {
      result.check = CheckResult::unjudged("the walkthrough could not be set up");
      co_return result;
    }
    auto work = [verifier, page = std::move(page), cancel = std::move(cancel)] {
      return operator_::verify::run_agentic_walkthrough(verifier->probes(), page, cancel);
    };
    auto walking = http::run_blocking(*pool, std::move(work));
    const operator_::verify::WalkthroughRun walk = co_await std::move(walking);
    if (!walk.report) {
      result.check = CheckResult::unjudged(walk.not_judged);
      co_return result;
    }
    const operator_::verify::WalkthroughTally tally = operator_::verify::walkthrough_tally(*walk.report);
    result.findings = tally.findings;
    result.issues = tally.issues;
    if (walk.report->screenshot_path) result.screenshot = *walk.report->screenshot_path;
    const std::string lines = operator_::verify::walkthrough_repair_lines(*walk.report);
    result.check = lines.empty() ? CheckResult::pass() : CheckResult::fail(lines);
    co_return result;
  };
  // Every caller of the behaviour verifier shares its verdicts for unchanged pages.
  checks.web.behavior = operator_::build::verify_behaviour_with_reuse(
      [&state, holder](std::filesystem::path page, bool is_game,
                       std::shared_ptr<CancelToken> cancel) -> boost::asio::awaitable<CheckResult> {
        operator_::verify::Verifier* verifier = holder->get();
        http::BlockingPool* pool = state.blocking_pool.load();
        if (verifier == nullptr || pool == nullptr)
          co_return CheckResult::unjudged("the behavior verifier could not be set up");
        auto work = [verifier, page = std::move(page), is_game, cancel = std::move(cancel)] {
          return operator_::verify::run_behavior_verifier(verifier->probes(), page, is_game, cancel,
                                                          ProcessEnv::instance());
        };
        auto checking = http::run_blocking(*pool, std::move(work));
        const operator_::verify::BehaviorOutcome outcome = co_await std::move(checking);
        if (outcome.unavailable) co_return CheckResult::unjudged(outcome.text);
        if (outcome.failure) co_return CheckResult::fail(*outcome.failure);
        co_return CheckResult{CheckResult::Status::passed, outcome.text};
      },
      operator_::build::behaviour_retry_pause(ProcessEnv::instance()));
  // The ship gate's look at a finished plain page: the page-quality probe at both widths.
  checks.web.look = [&state, holder](std::filesystem::path page, std::shared_ptr<CancelToken> cancel)
      -> boost::asio::awaitable<operator_::kernel::ShipPageLook> {
    operator_::verify::Verifier* verifier = holder->get();
    http::BlockingPool* pool = state.blocking_pool.load();
    if (verifier == nullptr || pool == nullptr)
      co_return operator_::kernel::ShipPageLook{.unavailable = "the page checker could not be set up"};
    auto work = [verifier, page = std::move(page), cancel = std::move(cancel)] {
      return operator_::verify::run_page_quality_probe(verifier->probes(), page, cancel);
    };
    auto probing = http::run_blocking(*pool, std::move(work));
    const operator_::verify::PageQualityReport report = co_await std::move(probing);
    operator_::kernel::ShipPageLook look{.unavailable = report.unavailable};
    for (const auto& d : report.defects) look.defects.push_back({d.code, d.element, d.detail});
    co_return look;
  };
  checks.web.probes = [holder]() -> operator_::verify::BrowserProbes* {
    operator_::verify::Verifier* verifier = holder->get();
    return verifier != nullptr ? &verifier->probes() : nullptr;
  };
  // The behaviour probe of the finished-artifact battery shares its verdicts for unchanged pages.
  checks.web.behaviour_probe = operator_::build::probe_behaviour_with_reuse(
      [&state, holder](std::filesystem::path page, std::shared_ptr<CancelToken> cancel)
          -> boost::asio::awaitable<operator_::verify::BehaviourProbeOutcome> {
        operator_::verify::Verifier* verifier = holder->get();
        http::BlockingPool* pool = state.blocking_pool.load();
        if (verifier == nullptr || pool == nullptr) co_return operator_::verify::BehaviourProbeOutcome{};
        auto work = [verifier, page = std::move(page), cancel = std::move(cancel)] {
          return operator_::verify::run_behaviour_probe(verifier->probes(), page, cancel);
        };
        auto probing = http::run_blocking(*pool, std::move(work));
        operator_::verify::BehaviourProbeOutcome outcome = co_await std::move(probing);
        co_return outcome;
      });
  checks.web.richness = [&state, holder](std::filesystem::path page, std::shared_ptr<CancelToken> cancel)
      -> boost::asio::awaitable<std::optional<operator_::build::Richness>> {
    operator_::verify::Verifier* verifier = holder->get();
    http::BlockingPool* pool = state.blocking_pool.load();
    if (verifier == nullptr || pool == nullptr) co_return std::nullopt;
    operator_::verify::RenderProbeRequest probe;
    probe.path = std::move(page);
    probe.expect_canvas = true;
    probe.cancel = std::move(cancel);
    const operator_::verify::PageVerdict checked = co_await verifier->check_page(*pool, std::move(probe));
    if (checked.status != operator_::verify::PageStatus::passed || !checked.richness) co_return std::nullopt;
    co_return operator_::build::Richness{checked.richness->first, checked.richness->second};
  };
  checks.web.compare_screenshots = [ports = operator_::build::node_vision_review_ports(state)](
                                       std::filesystem::path a, std::filesystem::path b,
                                       std::string request) {
    return operator_::build::compare_screenshots_ab(ports, std::move(a), std::move(b), std::move(request));
  };
  checks.web.judge_visual_quality =
      [ports = operator_::build::node_vision_review_ports(state)](std::optional<std::filesystem::path> shot) {
        return operator_::build::judge_visual_quality(ports, std::move(shot));
      };
  checks.web.review_screenshot = [ports = operator_::build::node_vision_review_ports(state)](
                                     std::filesystem::path shot, std::string request) {
    return operator_::build::review_page_screenshot_vision(ports, std::move(shot), std::move(request));
  };
  checks.shutdown_verifier = [holder] {
    operator_::verify::Verifier* verifier = nullptr;
    {
      std::lock_guard<std::mutex> held(holder->lock);
      verifier = holder->verifier.get();
    }
    return verifier != nullptr && verifier->service().shutdown();
  };
  checks.gameplay_evidence = [record_of = gameplay.record](const std::vector<std::string>& files) {
    std::vector<nlohmann::json> evidence;
    for (const auto& file : files) {
      if (evidence.size() == 4) break;
      if (auto record = record_of(file); record && std::ranges::find(evidence, *record) == evidence.end())
        evidence.push_back(std::move(*record));
    }
    return evidence;
  };
  return checks;
}

void install_node_operator_services(server::AppState& state, const std::filesystem::path& data_dir) {
  operator_::OperatorServices services = node_operator_services(data_dir);
  NodePageChecks checks = node_page_checks(state, data_dir);
  services.verifier_evidence = std::move(checks.gameplay_evidence);
  services.site_finalize_store = std::move(checks.finalize_store);
  services.browser_probes = checks.web.probes;
  services.shutdown_persistent_verifier = std::move(checks.shutdown_verifier);
  // The run's own look at its finished page: the same verifier's page-quality check and probe.
  services.check_page_quality = [probes = checks.web.probes](const std::filesystem::path& page,
                                                             std::string_view request) {
    operator_::verify::BrowserProbes* p = probes ? probes() : nullptr;
    if (p == nullptr)
      return operator_::PageQualityLook{.report = {.unavailable = "the page checker could not be set up"}};
    operator_::verify::PageQualityCheck checked = operator_::verify::check_page_quality(*p, page, request);
    return operator_::PageQualityLook{.report = std::move(checked.report), .fixed = std::move(checked.fixes)};
  };
  services.probe_page_quality = [probes = checks.web.probes](const std::filesystem::path& page) {
    operator_::verify::BrowserProbes* p = probes ? probes() : nullptr;
    if (p == nullptr)
      return operator_::verify::PageQualityReport{.unavailable = "the page checker could not be set up"};
    return operator_::verify::run_page_quality_probe(*p, page);
  };
  services.build_trivial_html_page = operator_::build::trivial_page_builder(checks.web);
  services.build_single_file_website = operator_::build::website_writer(checks.web);
  services.build_artifact =
      operator_::build::kernel_artifact_builder(std::move(checks.page_check), std::move(checks.web));
  services.run_execute_phase = &run_execute_phase;
  services.intent_sentences = [](server::AppState& state, std::shared_ptr<operator_::RunContext> run,
                                 std::string model, std::string request,
                                 std::vector<std::pair<std::string, json>> calls)
      -> boost::asio::awaitable<std::vector<std::string>> {
    operator_::execute::ModelCall call_model = [&state,
                                                run](json body) -> boost::asio::awaitable<Result<json>> {
      Result<json> reply = co_await operator_::call_run_model(state, run, std::move(body));
      co_return reply;
    };
    auto writing = operator_::execute::model_intent_sentences(std::move(call_model), std::move(model),
                                                              std::move(request), std::move(calls));
    std::vector<std::string> sentences = co_await std::move(writing);
    co_return sentences;
  };

  services.final_cargo_check = [&state, data_dir](const std::vector<std::string>& rs_files,
                                                  const std::optional<std::filesystem::path>& repo_root) {
    return final_cargo_check(state, data_dir, rs_files, repo_root);
  };
  services.read_latest_step_patch = [](const std::filesystem::path& worktree, const std::string& base_head) {
    return operator_::execute::read_latest_step_patch(worktree, base_head);
  };
  services.check_written_files = [&state](const std::vector<std::string>& files) {
    return check_written_files(state, files);
  };
  services.check_requested_exports = operator_::checks::check_requested_exports;
  operator_::install_operator_services(state, std::move(services));
}

}  // namespace sivo::app
