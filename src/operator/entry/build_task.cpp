#include "operator/entry/build_task.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <system_error>

#include "core/env_table.h"
#include "core/http_client.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "lanes/lane_runtime_state.h"
#include "operator/builder/artifact_build.h"
#include "operator/contracts/contract_phases.h"
#include "operator/contracts/incremental_feature.h"
#include "operator/entry/code_pipeline.h"
#include "operator/entry/early_routes.h"
#include "operator/entry/final_status_rules.h"
#include "operator/entry/milestone_scoping.h"
#include "operator/entry/multi_file_route.h"
#include "operator/entry/page_check_phase.h"
#include "operator/entry/play_test_redrive.h"
#include "operator/entry/route_chain.h"
#include "operator/entry/run_closing.h"
#include "operator/entry/run_records.h"
#include "operator/entry/site_finalize_phase.h"
#include "operator/kernel/file_sort.h"
#include "operator/model/operator_state.h"
#include "operator/run/build_names.h"
#include "operator/run/build_support.h"
#include "operator/run/deliverable_caveat.h"
#include "operator/run/desktop_route.h"
#include "operator/run/dispatch.h"
#include "operator/run/evidence_watch.h"
#include "operator/run/fan_out.h"
#include "operator/run/final_status.h"
#include "operator/run/queue_text.h"
#include "operator/run/run_context.h"
#include "operator/run/task_hash.h"
#include "operator/run_gates/file_effect.h"
#include "operator/text/artifact_request_check.h"
#include "operator/text/request/aims.h"
#include "operator/text/request/quick_questions.h"
#include "operator/tools/tool_bus.h"
#include "providers/model_provider.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;
using nlohmann::json;

// A nested run of its parent's own session (a file of a per-file build) works inside the parent's
// run: the session stays the parent's, so a cancel of it reaches the parent, which cancels every
// nested run below it; only the parent closes the session's row and keeps its resume checkpoint.
bool inside_parent_session(const OperatorRunRequest& request, const RunContext& ctx) {
  return request.parent_run && owning_run(*request.parent_run).session_key == ctx.session_key;
}

namespace {

// A build's place with the work broker for the length of the run.
class BuildTurn {
 public:
  BuildTurn(WorkBroker& broker, const std::shared_ptr<RunContext>& ctx) : broker_(broker) {
    // A sub-operator works within its parent's turn: a turn of its own would wait for the parent,
    // which waits for it.
    if (ctx->parent) {
      ctx->broker_ticket.store(ctx->parent->broker_ticket.load());
      return;
    }
    auto [ticket, decision] =
        broker_.request("a build (" + text::utf8_prefix_chars(ctx->core_request, 40) + ")", Qos::background);
    ticket_ = ticket;
    decision_ = std::move(decision);
    ctx->broker_ticket.store(ticket_);
  }
  ~BuildTurn() {
    if (ticket_ == 0) return;
    const std::vector<uint64_t> resumed = broker_.release(ticket_);
    if (!resumed.empty())
      log::out(fmt::format("[Broker] run ended - resuming {} paused job(s)", resumed.size()));
  }
  BuildTurn(const BuildTurn&) = delete;
  BuildTurn& operator=(const BuildTurn&) = delete;
  uint64_t ticket() const { return ticket_; }
  const BrokerDecision& decision() const { return decision_; }

 private:
  WorkBroker& broker_;
  uint64_t ticket_ = 0;
  BrokerDecision decision_;
};

// The lane check of a build: the failure text, or none when the lane answered.
boost::asio::awaitable<std::optional<std::string>> check_model_lane(NodeReach node, uint16_t port,
                                                                    std::string model) {
  auto probe = [node, port, model = std::move(model)] { return probe_model_lane(node, port, model); };
  co_return co_await run_blocking_work(node, std::move(probe));
}

// A build the broker answered wait: the person is told what is running and where this run stands
// in line, then the run waits its turn (or its cancel).
boost::asio::awaitable<void> wait_for_build_turn(OperatorRuns& runs, const OperatorServices& services,
                                                 const std::shared_ptr<RunContext>& ctx,
                                                 const BuildTurn& turn) {
  // The person is told what is running and where this run stands in line.
  const std::string queued =
      describe_operator_queue_position(turn.decision().position, turn.decision().running);
  log::out("[Broker] queued: " + redact_for_record(queued));
  emit_operator_event(ctx->events.get(), {{"type", "op_thinking"}, {"label", queued}});
  // Awaited results are named: g++ 12 may destroy a temporary of a co_await expression twice.
  std::function<bool()> cancelled = [ctx] { return ctx->is_cancelled(); };
  boost::asio::awaitable<bool> waiting = wait_for_turn(runs.broker, turn.ticket(), std::move(cancelled),
                                                       broker_poll_interval(services.environment()));
  const bool started = co_await std::move(waiting);
  if (started)
    emit_operator_event(ctx->events.get(), {{"type", "op_thinking"},
                                            {"label", "The build before this one finished; starting now."}});
}

// The fan-out's accepted pieces run before the main run, which builds on what they found (kept in
// the run's fan-out findings).
boost::asio::awaitable<void> run_fan_out_pieces(server::AppState& state,
                                                const std::shared_ptr<RunContext>& ctx,
                                                const OperatorRunRequest& request, FanOutPlan fan_out) {
  if (fan_out.children.empty() || ctx->is_cancelled()) co_return;
  DelegationInputs inputs{.llama_port = request.llama_port, .server_port = request.server_port};
  if (ctx->conversation_id > 0) inputs.conversation_id = ctx->conversation_id;
  if (!ctx->project_folder.empty()) inputs.working_folder = ctx->project_folder.string();
  boost::asio::awaitable<std::string> pieces =
      run_fan_out_children(state, ctx, std::move(fan_out.children), fan_out.slots, std::move(inputs));
  ctx->fan_out_findings = co_await std::move(pieces);
}

// The model a build runs with and its lane: the port the model resolves to, and why the lane is
// not answering when it is not (a model a remote provider serves has no lane to check).
struct BuildLane {
  std::string model;
  uint16_t port = 0;
  std::optional<std::string> dead;
};

boost::asio::awaitable<BuildLane> open_build_lane(const OperatorServices& services, const RunContext& ctx,
                                                  const OperatorRunRequest& request) {
  BuildLane lane{.model = run_model(services, ctx, request), .port = request.llama_port};
  if (services.models && !text::trim(lane.model).empty()) {
    auto resolving = services.models->resolve_model_port(services.node, lane.model, request.llama_port);
    Result<uint16_t> resolved = co_await std::move(resolving);
    if (resolved) lane.port = *resolved;
  }
  const Env& run_env = services.environment();
  auto remote = [&node = services.node, &run_env, model = lane.model] {
    return served_by_remote_provider(node, run_env, model);
  };
  auto reading = run_blocking_work(services.node, std::move(remote));
  const bool remote_model = co_await std::move(reading);
  if (!remote_model) {
    auto checking = check_model_lane(services.node, lane.port, lane.model);
    lane.dead = co_await std::move(checking);
  }
  co_return lane;
}

// A build whose model lane does not answer ends before any work, saying so.
OperatorResult lane_down_result(const RunContext& ctx, const std::string& dead) {
  std::string message = fmt::format(
      "could not start: {}\nnothing was changed\nthe model lane has to be running before a build can start "
      "- "
      "check the model server for this device/GPU selection is up",
      dead);
  log::out("[Operator] lane liveness check FAILED: " + dead);
  emit_operator_event(ctx.events.get(), {{"type", "op_error"}, {"error", message}});
  return failed_before_work(std::move(message));
}

// The requested files already on disk, measured before the run touches anything: one the run
// leaves as it found it shows nothing of this run's work.
struct RequestedFiles {
  std::vector<std::string> names;
  std::map<std::string, std::string> measures_before_run;
};

boost::asio::awaitable<RequestedFiles> measure_requested_files(NodeReach node, const RunContext& ctx,
                                                               const Env& run_env) {
  RequestedFiles requested{.names = requested_output_names(ctx.core_request, ctx.request_read())};
  const std::vector<std::string> requested_paths =
      requested_paths_on_disk(requested.names, ctx.project_folder, run_env.get("HOME").value_or(""));
  auto measuring = [&requested_paths] { return measure_existing_files(requested_paths); };
  auto measured = run_blocking_work(node, std::move(measuring));
  requested.measures_before_run = co_await std::move(measured);
  co_return requested;
}

// The files the run wrote that its result does not name yet join it, the run's side files and
// those it does not count aside.
void add_run_writes(const RunContext& ctx, OperatorResult& result) {
  const std::vector<std::string> uncounted = ctx.uncounted_files.snapshot();
  for (const auto& path : ctx.written_files.snapshot()) {
    if (is_run_side_file(path) || std::ranges::find(uncounted, path) != uncounted.end()) continue;
    if (std::ranges::find(result.files_changed, path) == result.files_changed.end())
      result.files_changed.push_back(path);
  }
}

// What the final status decision reads of the run: its request, notes, requested files and their
// measures before it, its writes, the report kept for the answer and what the run said it would make.
FinalStatusInputs final_status_inputs(OperatorRuns& runs, const OperatorServices& services,
                                      const std::shared_ptr<RunContext>& ctx, const fs::path& notes,
                                      RequestedFiles requested, const Env& run_env) {
  FinalStatusInputs inputs{
      .core_request = ctx->core_request,
      .request = ctx->request,
      .read_file_sort = &kernel::file_sort_reader(),
      .watch = &runs.evidence,
      .run_id = ctx->run_id,
      .notes = notes,
      .requested_files = std::move(requested.names),
      .read_only_look = is_local_read_request(ctx->core_request) || is_web_read_request(ctx->core_request),
      .makes_game = request_makes_game(ctx->core_request, ctx->request_read()),
      .project_folder = ctx->project_folder,
      .run_writes = ctx->written_files.snapshot(),
      .measures_before_run = std::move(requested.measures_before_run),
      .home = run_env.get("HOME").value_or(""),
      .site_records = finalize_store(services)};
  // The rich report kept for the answer text, of this run's account: the shelf keeps each one
  // under its answer text.
  inputs.stored_reports = &runs.final_reports;
  inputs.account_id = ctx->account_id;
  inputs.cut_follow_up_question =
      (!request_makes_deliverable(ctx->core_request, ctx->request_read()) && !inputs.makes_game) ||
      run_gates::task_is_effect_on_files(ctx.get()) || inputs.read_only_look;
  inputs.code_task = is_code_task(ctx->core_request, ctx->request_read());
  inputs.request_read = ctx->request_read();
  inputs.strict_artifact_gate = env::on(run_env, "SIVO_STRICT_ARTIFACT_GATE");
  inputs.saved_a_project = !ctx->scoped_project_id.empty();
  if (std::optional<StarterLists> said =
          runs.starter.get(ctx->account_id, starter_request_key(ctx->core_request)))
    inputs.expected_features = said->expected_features;
  return inputs;
}

// The run's page checked in the browser with the repair passes left, then the site finished
// against what the run said at its start; the page's and the site's notes.
struct PageNotes {
  std::optional<std::string> page;
  std::optional<std::string> site;
};

boost::asio::awaitable<PageNotes> check_run_page(server::AppState& state, const OperatorServices& services,
                                                 OperatorRuns& runs, const PlayTestRedrive& how,
                                                 const std::string& page,
                                                 std::chrono::system_clock::time_point run_started,
                                                 uint8_t& repair_passes, OperatorResult& result) {
  const std::shared_ptr<RunContext>& ctx = how.run;
  PageNotes notes;
  boost::asio::awaitable<PageCheckOutcome> checking =
      run_page_check(state, services, how, fs::path(page), repair_passes);
  PageCheckOutcome checked = co_await std::move(checking);
  notes.page = std::move(checked.note);
  // The page check joins what the run's build recorded of its pages (the ship gate's checks and
  // play-tests), so finishing the site can tell whether anything checked the page as it stands.
  std::vector<verify::SiteFinalizeRecord> records;
  verify::SiteFinalizeStore* store = finalize_store(services);
  if (checked.record)
    verify::record_site_finalize_event(store, ctx->run_id, checked.record->kind, page, checked.record->ran);
  if (store)
    records = store->records_for_task(verify::site_finalize_task_key(ctx->run_id));
  else if (checked.record)
    records.push_back(std::move(*checked.record));
  // What the run said at its start about this request: its plan, the features a person would
  // expect and the page files it would write.
  const StarterLists said =
      runs.starter.get(ctx->account_id, starter_request_key(ctx->core_request)).value_or(StarterLists{});
  SiteFinalizeInputs site{.records = std::move(records),
                          .verifier = services.page_verifier.get(),
                          .build_names = &operator_state(state).build_names,
                          .now = state.auth.clock->system_now(),
                          .run_started = run_started,
                          .plan = site_plan(said.plan, said.expected_features, said.pages)};
  auto finished = run_site_finalize(state, how, fs::path(page), std::move(site), repair_passes, result);
  notes.site = co_await std::move(finished);
  co_return notes;
}

// After the status decision: a game the play-test could not confirm gets its repair passes, each
// decided again; a page that is not a game is then checked in the browser with the passes left.
// The two share the run's two repair builds; their notes join the result's summary.
boost::asio::awaitable<void> repair_and_check_pages(server::AppState& state, const OperatorServices& services,
                                                    OperatorRuns& runs, const PlayTestRedrive& how,
                                                    const StatusDecision& decide,
                                                    const FinalStatusVerdict& verdict,
                                                    std::chrono::system_clock::time_point run_started,
                                                    OperatorResult& result) {
  const std::shared_ptr<RunContext>& ctx = how.run;
  uint8_t repair_passes = 0;
  boost::asio::awaitable<void> redriving =
      redrive_play_test(state, how, decide, verdict, repair_passes, result);
  co_await std::move(redriving);
  PageNotes notes;
  const std::optional<std::string> page = first_page_of(result.files_changed);
  std::error_code ec;
  // A node without a page checker checks no pages after a run.
  if (page && services.page_verifier && !request_makes_game(ctx->core_request, ctx->request_read()) &&
      fs::is_regular_file(*page, ec) && !run_interrupt_requested(ctx.get())) {
    auto checking = check_run_page(state, services, runs, how, *page, run_started, repair_passes, result);
    notes = co_await std::move(checking);
  }
  append_closing_notes(result, notes.page, notes.site);
}

// The last look at the deliverables, off the event loop; it comes before the terminal event, so
// the panel and the closing both carry its caveat.
boost::asio::awaitable<void> add_deliverable_caveat_off_loop(NodeReach node, const RunContext& ctx,
                                                             OperatorResult& result) {
  const ArtifactCheck check = &check_artifact_against_request;
  const std::string core = ctx.core_request;
  auto look = [&result, &core, &check] {
    add_deliverable_caveat(result, core, check);
    return true;
  };
  auto looking = run_blocking_work(node, look);
  (void)co_await std::move(looking);
}

}  // namespace

// The build task around the run: its notes and evidence entries, the lane check, the run, the
// final status decision.
boost::asio::awaitable<OperatorResult> run_build_task(server::AppState& state,
                                                      std::shared_ptr<RunContext> ctx,
                                                      OperatorRunRequest request, RunClosing& closing,
                                                      FanOutPlan fan_out) {
  std::shared_ptr<OperatorServices> services = operator_services(state);
  OperatorRuns& runs = operator_runs(state);
  // Files in the page's folder written before now are not this run's to move.
  const auto run_started = state.auth.clock->system_now();
  const std::string hash = compute_task_hash(ctx->core_request);
  const std::string live_key = std::to_string(ctx->account_id) + ":" + hash;
  {
    std::lock_guard lock(runs.mutex);
    auto [it, inserted] = runs.live_tasks.try_emplace(live_key, ctx->run_id);
    if (!inserted) co_return failed_before_work(std::string(kTaskAlreadyRunning));
  }
  closing.set_live_key(live_key);
  // The build takes its turn with the broker: a device busy with another build means waiting
  // until it ends, first come first served; its place is given up however the run ends.
  BuildTurn turn(runs.broker, ctx);
  if (turn.decision().kind == BrokerDecision::Kind::wait) {
    auto waiting = wait_for_build_turn(runs, *services, ctx, turn);
    co_await std::move(waiting);
  }
  // The run's duration leaves out its wait for the turn.
  const auto started = state.auth.clock->steady_now();
  // The accepted pieces run before the main run, which builds on what they found.
  {
    auto fanning = run_fan_out_pieces(state, ctx, request, std::move(fan_out));
    co_await std::move(fanning);
  }
  const fs::path notes = open_run_notes(runs, *services, *ctx, hash, closing);

  auto opening = open_build_lane(*services, *ctx, request);
  const BuildLane lane = co_await std::move(opening);
  if (lane.dead) co_return lane_down_result(*ctx, *lane.dead);
  const std::string& model = lane.model;
  const uint16_t port = lane.port;
  const Env& run_env = services->environment();

  request.llama_port = port;
  // A nested run of its parent's session is resumed as part of its parent, never on its own.
  if (!inside_parent_session(request, *ctx))
    claim_resume_checkpoint(services->node.database(), *ctx, request, closing);
  auto measuring = measure_requested_files(services->node, *ctx, run_env);
  RequestedFiles requested = co_await std::move(measuring);
  auto running = run_operator(state, ctx, request);
  OperatorResult result = co_await std::move(running);
  add_run_writes(*ctx, result);
  // What the run claims is held against what it made: the contract checks of known task shapes
  // run the produced programs and may repair them, before the status is finalised.
  {
    contracts::RedriveModel redrive{.model = model, .model_port = port, .server_port = request.server_port};
    boost::asio::awaitable<void> checking =
        contracts::run_post_run_contracts(state, ctx, result, std::move(redrive));
    co_await std::move(checking);
  }
  const std::string before_status = result.status;
  const std::string before_summary = result.summary;
  emit_operator_event(ctx->events.get(), {{"type", "op_finalizing"}});
  FinalStatusInputs inputs = final_status_inputs(runs, *services, ctx, notes, std::move(requested), run_env);
  const std::unique_ptr<FinalStatusChecks> status_checks = node_final_status_checks(state, services, ctx);
  // Each decision, the first and those after a repair, sees the run's writes as they are then.
  StatusDecision decide = [&inputs, &status_checks, ctx](OperatorResult& decided) {
    inputs.run_writes = ctx->written_files.snapshot();
    return decide_final_status(inputs, *status_checks, decided);
  };
  auto deciding = decide(result);
  const FinalStatusVerdict verdict = co_await std::move(deciding);
  {
    const PlayTestRedrive how{
        .run = ctx, .model = model, .model_port = port, .server_port = request.server_port};
    auto checking = repair_and_check_pages(state, *services, runs, how, decide, verdict, run_started, result);
    co_await std::move(checking);
  }
  {
    auto looking = add_deliverable_caveat_off_loop(services->node, *ctx, result);
    co_await std::move(looking);
  }
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  record_build_end(*services, runs, ctx, result, started, executor, before_status, before_summary);
  co_return result;
}

}  // namespace sivo::operator_
