#include "operator/entry/operator_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <system_error>

#include "core/env_table.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/log.h"
#include "core/redact.h"
#include "core/text.h"
#include "core/time.h"
#include "lanes/engine_body.h"
#include "lanes/engine_client.h"
#include "lanes/engine_turn_gate.h"
#include "lanes/lane_runtime_state.h"
#include "operator/branches/studio_routes.h"
#include "operator/entry/build_task.h"
#include "operator/entry/multi_file_route.h"
#include "operator/entry/open_folders.h"
#include "operator/entry/route_chain.h"
#include "operator/entry/run_closing.h"
#include "operator/model/operator_state.h"
#include "operator/run/account_run_folders.h"
#include "operator/run/auto_preview.h"
#include "operator/run/build_names.h"
#include "operator/run/desktop_route.h"
#include "operator/run/dispatch.h"
#include "operator/run/evidence_watch.h"
#include "operator/run/fan_out.h"
#include "operator/run/final_status.h"
#include "operator/run/pre_read.h"
#include "operator/run/run_context.h"
#include "operator/run/run_events.h"
#include "operator/text/request/words.h"
#include "operator/tools/tool_bus.h"
#include "providers/model_provider.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;
using nlohmann::json;

std::optional<std::string> probe_model_lane(const NodeReach& node, uint16_t port, const std::string& model,
                                            std::chrono::milliseconds limit) {
  HttpClient* http = node.http();
  if (http == nullptr) return fmt::format("nothing is listening on the model lane port {}", port);
  const std::string body =
      dump_json(lanes::engine_chat_body({.model = model,
                                         .messages = json::array({{{"role", "user"}, {"content", "ok"}}}),
                                         .stream = false,
                                         .max_tokens = 1}));
  const lanes::LaneApiKeys* keys = node.lanes ? &node.lanes->api_keys : nullptr;
  const Clock& clock = http->clock();
  // The main lane's engine takes one prompt per slot: the probe waits for its turn within its limit
  // and holds it until the answer is read. An engine that other work holds for all of the limit
  // fails the probe with that reason.
  const lanes::GatedPort gated =
      node.lanes ? lanes::GatedPort{&node.lanes->turn_gates, node.lanes->ports.main} : lanes::GatedPort{};
  const auto until = clock.steady_now() + limit;
  const std::optional<lanes::EngineTurn> turn =
      lanes::acquire_turn_for_body(gated, port, body, [&] { return clock.steady_now() >= until; });
  if (!turn) {
    std::string failure =
        fmt::format("the model lane on port {} gave no turn within {} ms", port, limit.count());
    log::out("[Operator] " + failure);
    return failure;
  }
  const auto left = std::max<Clock::Duration>(until - clock.steady_now(), std::chrono::milliseconds(1));
  HttpRequest probe = lanes::engine_chat_request(
      lanes::EngineDialect::openai, fmt::format("http://127.0.0.1:{}", port), keys, port, body, left);
  probe.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(left);
  const auto sent = clock.steady_now();
  auto answer = http->fetch(std::move(probe));
  if (!answer) {
    if (answer.error().is_timeout())
      return fmt::format("the model lane on port {} did not answer a one-token test generation within {}s",
                         port, std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    if (answer.error().kind == HttpErrorKind::connect_refused ||
        answer.error().kind == HttpErrorKind::connect_failed)
      return fmt::format("nothing is listening on the model lane port {}", port);
    return std::nullopt;
  }
  const int status = answer->head.status;
  // A lane that refuses the key is not ours to use: it does not count as answering.
  if (status == 401 || status == 403)
    return fmt::format("the model lane on port {} refused this node's key (HTTP {})", port, status);
  if (status >= 500) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.steady_now() - sent).count();
    return fmt::format("the model lane on port {} answered HTTP {} to a one-token test generation after {}s",
                       port, status, secs);
  }
  return std::nullopt;
}

boost::asio::awaitable<OperatorResult> start_operator_run(server::AppState& state,
                                                          OperatorRunRequest request) {
  if (request.account_id < 1) {
    OperatorResult refused = failed_before_work(std::string(kNoPrincipalMessage));
    emit_terminal_event(request.events.get(), refused);
    if (request.events) request.events->close();
    co_return refused;
  }
  // A sentence that adds a model provider names its key: the key leaves the run's text before
  // anything reads it (the decisions and reads the run asks models for, its events and records),
  // and is held on the run for the provider route alone, which stores it sealed.
  // A key the chat took out of the message as it came in stands as the placeholder here: the run
  // takes it from where the chat holds it (a nested run never does).
  // The request is cleaned of its heading once here (a key leaves both texts alike): the run's frame
  // and every later reader take the run's core request from its context.
  std::string core_request = strip_operator_request_heading(request.request);
  std::string provider_key = provider_key_in(core_request).value_or("");
  if (!provider_key.empty()) {
    request.request = with_provider_key_taken_out(request.request, provider_key);
    core_request = with_provider_key_taken_out(core_request, provider_key);
  } else if (!request.parent_run) {
    provider_key =
        operator_state(state).held_provider_keys.claim_for(request.account_id, core_request).value_or("");
  }
  std::shared_ptr<RunContext> ctx =
      request.parent_run ? child_context(request.parent_run)
                         : make_run_context(request.account_id, request.request, state.auth.clock->steady_now());
  ctx->started_by_entry = true;
  if (request.parent_run) {
    // A sub-operator's own task, folders and workspace: nothing of the parent's but the account,
    // the depth and the cancel flag. It is one level below the run it was started for, also when
    // a single tool call of that run started it.
    ctx->depth = owning_run(*request.parent_run).depth + 1;
    ctx->request = request.request;
    ctx->project_folder = ctx->confined_root;  // a confined parent keeps its child in the same folder
    ctx->worktree.reset();
    ctx->events = nullptr;
  }
  ctx->origin = request.origin;
  ctx->powers_consented = request.powers_consented;
  ctx->provider_key = std::move(provider_key);
  ctx->core_request = std::move(core_request);
  ctx->conversation_id = request.conversation_id.value_or(0);
  ctx->model_override = trimmed_option(request.model_override).value_or("");
  ctx->gpu_preference = operator_gpu_preference(request.gpu_preference);
  if (!ctx->gpu_preference && request.parent_run) ctx->gpu_preference = request.parent_run->gpu_preference;
  ctx->operator_tab_id = request.operator_tab_id;
  ctx->events = request.events;
  const std::string session = trimmed_option(request.session_id).value_or("");
  ctx->session_key = session.empty() ? "legacy-current" : session;
  const bool shares_session = inside_parent_session(request, *ctx);
  std::shared_ptr<OperatorServices> services = operator_services(state);
  // Another account's run works in that account's own folders only, settled before any part of
  // the run looks at a folder; a run aimed elsewhere ends here.
  std::optional<std::string> outside_own_folders;
  if (ctx->account_id != kOwnerAccountId) {
    const Env& env = services->environment();
    fs::path parent_folder;
    if (request.parent_run)
      parent_folder = request.parent_run->worktree ? request.parent_run->worktree->folder
                                                   : request.parent_run->project_folder;
    // The whole request after its heading is screened, with whatever blocks follow the person's
    // words: the routes read named outputs from all of it.
    auto confine = [&] {
      return confine_account_run(ctx->account_id, ctx->core_request, env, services->data_dir,
                                 parent_folder, request);
    };
    if (Status confined = co_await server::run_blocking_work(state, std::move(confine)); !confined)
      outside_own_folders = confined.error().message;
  }
  // A run handed the folder it must work in (the self-fix fixer's isolated worktree, the held-out
  // task's work folder) works there and nowhere else: it is the run's project folder, for every
  // later stage, and holds every tool of the run.
  if (request.worktree_path && !text::trim(*request.worktree_path).empty()) {
    request.project_dir = std::string(text::trim(*request.worktree_path));
    ctx->confined_root = *request.project_dir;
  }
  if (request.project_dir) ctx->project_folder = std::string(text::trim(*request.project_dir));

  RunClosing closing(state, ctx);
  closing.set_session(shares_session ? std::string() : session, ctx->conversation_id);
  OperatorRuns& runs = operator_runs(state);
  if (!shares_session) {
    std::lock_guard lock(runs.mutex);
    if (runs.jobs.size() >= OperatorRuns::kCap)
      std::erase_if(runs.jobs, [](const auto& e) { return e.second.expired(); });
    if (runs.jobs.size() >= OperatorRuns::kCap) runs.jobs.clear();
    runs.jobs[ctx->session_key] = ctx;
  }
  if (outside_own_folders) {
    log::out("[Operator] refused a run of account " + std::to_string(ctx->account_id) + ": " +
             *outside_own_folders);
    emit_operator_event(ctx->events.get(), {{"type", "op_error"}, {"error", *outside_own_folders}});
    co_return closing.finish(failed_before_work(std::move(*outside_own_folders)), std::nullopt);
  }
  // A request about the folder on the person's screen is told which folders the file manager
  // shows, before anything reads the request (the fan-out question included).
  if (mentions_open_folder(ctx->core_request)) {
    auto probe = [&env = services->environment()] { return probe_open_folders(env); };
    auto probing = server::run_blocking_work(state, std::move(probe));
    if (const std::optional<std::string> note = co_await std::move(probing)) {
      log::out("[Operator] desktop context: " + *note);
      // The note joins the request under its marker, "[Desktop context]": every later reading of
      // the run, from its pre-read to its model's goal, and the folder readers see the same text.
      const std::string added = desktop_context_addition(*note);
      request.request += added;
      ctx->request += added;
      ctx->core_request += added;
    }
  }
  // A device that runs several operator workers at once may split the goal among them.
  FanOutPlan fan_out;
  {
    boost::asio::awaitable<uint32_t> counting = current_worker_slots(services);
    fan_out.slots = co_await std::move(counting);
  }
  if (fan_out.slots >= 2) {
    boost::asio::awaitable<std::vector<FanOutChild>> deciding =
        decide_fan_out(*services, ctx->core_request, request.llama_port);
    fan_out.children = co_await std::move(deciding);
  } else {
    log::out(fmt::format("[FanOut] not asked: the device holds {} operator lane(s) - running as one job",
                         fan_out.slots));
  }
  // The person's own words, cut once from the request as it now stands, for every later reader.
  ctx->bare_request = extract_core_request(ctx->request);
  {
    // An empty request is read as unknown without a lane call (the read logs why), and asks no
    // studio question.
    RequestRead read =
        co_await pre_read_request(*services, operator_runs(state), ctx->core_request, request.llama_port);
    ctx->set_request_read(std::move(read));
  }
  if (!text::trim(ctx->core_request).empty()) {
    // Whether the deliverable is a generated picture, clip, 3D object or 3D scene, which a studio
    // makes in place of a hand-built page.
    boost::asio::awaitable<std::optional<Studio>> deciding =
        decide_studio_route(*services, ctx->core_request, ctx->request_read(), request.llama_port);
    if (const std::optional<Studio> studio = co_await std::move(deciding))
      ctx->studio_route = static_cast<int>(*studio);
  }
  // Whether the run drives the computer, asked once here (or taken from the account's cache) so
  // that every later route reads the run's own verdict.
  {
    boost::asio::awaitable<void> deciding = decide_run_desktop_route(*services, *ctx, request.llama_port);
    co_await std::move(deciding);
  }
  boost::asio::awaitable<OperatorResult> building =
      run_build_task(state, ctx, std::move(request), closing, std::move(fan_out));
  OperatorResult result = co_await std::move(building);
  // The pages the run wrote are previewed before its terminal event, which the panel reads last.
  if (!result.files_changed.empty() && services->reports && !run_interrupt_requested(ctx.get())) {
    const Env& env = services->environment();
    auto show = [&services, &env, &result, &ctx, &state] {
      // A published page is what the run produced, as shown: the run's record of it is refreshed
      // with the page as it is now (the evidence the final report and later checks read).
      RunPageHandles handles(operator_runs(state), ctx);
      services->reports->preview_pages(env, result.files_changed, ctx->events.get(), ctx->cancel_token(),
                                       &handles);
      return true;
    };
    auto showing = server::run_blocking_work(state, show);
    (void)co_await std::move(showing);
  }
  std::optional<json> report;
  if (services->reports) {
    // The report is stored and shown: a key the person typed appears in it masked.
    FinalReportAsk ask =
        closing_report_ask(&runs.final_reports, redact::mask_secrets_in_text(ctx->core_request), result,
                           ctx->account_id, honest_done_status(ctx.get(), services->environment()));
    auto compose = [&services, &ask] { return services->reports->final_report(ask); };
    auto composing = server::run_blocking_work(state, compose);
    report = co_await std::move(composing);
  }
  runs.delegations.forget(ctx->run_id);
  co_return closing.finish(std::move(result), std::move(report));
}

boost::asio::awaitable<OperatorResult> EntryRunStarter::start_run(server::AppState& state,
                                                                  OperatorRunRequest request) {
  boost::asio::awaitable<OperatorResult> running = start_operator_run(state, std::move(request));
  co_return co_await std::move(running);
}

OperatorServices operator_entry_services() {
  OperatorServices services = default_operator_services();
  services.starter = std::make_shared<EntryRunStarter>();
  return services;
}

}  // namespace sivo::operator_
