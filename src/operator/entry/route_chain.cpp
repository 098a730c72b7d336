#include "operator/entry/route_chain.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <system_error>

#include "core/env_table.h"
#include "core/http_client.h"
#include "core/log.h"
#include "core/private_temp.h"
#include "core/redact.h"
#include "core/text.h"
#include "core/time.h"
#include "db/settings_store.h"
#include "lanes/lane_runtime_state.h"
#include "operator/branches/control_routes.h"
#include "operator/branches/studio_routes.h"
#include "operator/builder/artifact_build.h"
#include "operator/contracts/completions.h"
#include "operator/contracts/incremental_feature.h"
#include "operator/entry/app_control_route.h"
#include "operator/entry/carry_over.h"
#include "operator/entry/code_pipeline.h"
#include "operator/entry/code_run_watch.h"
#include "operator/entry/dispatch_routes.h"
#include "operator/entry/early_routes.h"
#include "operator/entry/fast_paths.h"
#include "operator/entry/interactive_route.h"
#include "operator/entry/kernel_route.h"
#include "operator/entry/late_routes.h"
#include "operator/entry/milestone_scoping.h"
#include "operator/entry/multi_file_route.h"
#include "operator/entry/read_shortcut.h"
#include "operator/entry/run_closing.h"
#include "operator/entry/run_records.h"
#include "operator/entry/second_stage_routes.h"
#include "operator/entry/shortcut_routes.h"
#include "operator/entry/skill_import_route.h"
#include "operator/model/operator_model_select.h"
#include "operator/model/operator_state.h"
#include "operator/run/build_names.h"
#include "operator/run/build_support.h"
#include "operator/run/desktop_route.h"
#include "operator/run/dispatch.h"
#include "operator/run/evidence_watch.h"
#include "operator/run/final_reply.h"
#include "operator/run/final_status.h"
#include "operator/run/lesson_record.h"
#include "operator/run/operator_inbox.h"
#include "operator/run/pre_read.h"
#include "operator/run/repo_root.h"
#include "operator/run/route_tests.h"
#include "operator/run/run_context.h"
#include "operator/run/run_events.h"
#include "operator/text/folder_title.h"
#include "operator/text/page_range.h"
#include "operator/text/path_forms.h"
#include "operator/text/request/aims.h"
#include "operator/text/request/quick_questions.h"
#include "operator/text/request/shapes.h"
#include "operator/text/small_text.h"
#include "operator/tools/tool_bus.h"
#include "providers/call_switches.h"
#include "providers/model_provider.h"
#include "server/app_state.h"
#include "server/auth/crypto_kit.h"
#include "server/blocking_work.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The starter breakdown's ports: the run's own model call and its panel.
class RunStarterPorts final : public StarterPorts {
 public:
  RunStarterPorts(std::shared_ptr<RunCalls> calls, std::shared_ptr<RunContext> run, RunEventSender* events,
                  std::optional<std::chrono::steady_clock::time_point> due)
      : calls_(std::move(calls)), run_(std::move(run)), events_(events), due_(due) {}
  boost::asio::awaitable<Result<json>> call_model(json body) override {
    // The call is cut when it falls due: the breakdown is a preface the run can do without.
    const ModelTurnDeadline deadline(*run_, due_);
    auto calling = call_run_model(calls_, run_, std::move(body));
    co_return co_await std::move(calling);
  }
  void emit(json event) override { emit_operator_event(events_, std::move(event)); }

 private:
  std::shared_ptr<RunCalls> calls_;
  std::shared_ptr<RunContext> run_;
  RunEventSender* events_;
  std::optional<std::chrono::steady_clock::time_point> due_;
};

// A time-bound model's starter breakdown may take a sixth of its run's limit: on a busy machine its
// few hundred words of prose took five and a half minutes, longer than the limit of the whole run.
// It never runs past the run's total limit counted from the ask, nor starts after it (a file of a
// build made file by file begun late).
std::optional<std::chrono::steady_clock::time_point> starter_due(const Env& env, std::string_view model,
                                                                 const RunContext& run,
                                                                 std::chrono::steady_clock::time_point now) {
  const std::optional<std::chrono::seconds> limit = code_run_no_progress_limit(env, model);
  if (!limit) return std::nullopt;
  const auto due = now + std::max<std::chrono::milliseconds>(*limit / 6, std::chrono::seconds(1));
  const std::optional<std::chrono::steady_clock::time_point> total = time_bound_total_due(env, model, run);
  return total ? std::min<std::chrono::steady_clock::time_point>(due, *total) : due;
}

std::string persisted_project_dir(db::Database* database) {
  if (database == nullptr) return {};
  return db::get_setting(*database, nullptr, kOwnerAccountId, "project_dir").value_or("");
}

}  // namespace

std::optional<std::string> trimmed_option(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return std::string(text::trim(*value));
}

// The run's model: the caller's override, trimmed (even when that leaves nothing); else, for a site
// or starter build (the task budget), the support model the settings name; else the operator's
// choice. A model the person chose for the run is never replaced.
std::string run_model(const OperatorServices& services, const RunContext& ctx,
                      const OperatorRunRequest& request) {
  if (request.model_override) return std::string(text::trim(*request.model_override));
  db::Database* database = services.node.database();
  if (database != nullptr && request_wants_support_model_build(request.request)) {
    std::string support = resolve_support_model_setting(*database, nullptr);
    if (!support.empty()) {
      log::out("[Operator] site/starter build: running on the support model " + support);
      return support;
    }
  }
  return services.models ? services.models->select_model(services.node, ctx) : std::string();
}

namespace {

// Start-up: the frame, the panel, the starting todo list, the model check and the collection of
// stale worktrees. A run without a model ends here.
boost::asio::awaitable<std::optional<OperatorResult>> working_model_route(server::AppState& state,
                                                                          const OperatorServices& services,
                                                                          Run& run) {
  RunFrame& frame = run.frame;
  frame.task = run.input.request;
  // The run cleaned its request once where it started, the open-folder note it added included.
  frame.core_request = run.ctx->core_request;
  frame.started = state.auth.clock->steady_now();
  frame.session_id = trimmed_option(run.input.session_id).value_or(server::auth::uuid_v4());
  frame.has_conversation = run.input.conversation_id && *run.input.conversation_id >= 1;
  frame.server_port = run.input.server_port;
  if (providers::operator_debug_enabled(services.environment()))
    log::out(fmt::format("[OperatorDebug] run_operator ports: llama_port={} server_port={} task={}",
                         run.input.llama_port, run.input.server_port,
                         redact_for_record(text::utf8_prefix_chars(frame.task, 80))));
  RunEventSender* events = run.ctx->events.get();
  emit_operator_event(
      events, {{"type", "op_panel_open"}, {"task", redact::mask_secrets_in_text(frame.core_request)}});

  const RequestRead read = run.ctx->request_read();
  run.build.requested_files = requested_output_names(frame.core_request, read);
  std::error_code ec;
  fs::path folder = run.input.project_dir && !text::trim(*run.input.project_dir).empty()
                        ? fs::path(std::string(text::trim(*run.input.project_dir)))
                        : fs::current_path(ec);
  if (folder.empty()) folder = ".";
  // The files the todo list names: the project the request lists, else its requested files; the
  // pages of a numbered range it gives stand in for both.
  std::vector<std::string> todo_files;
  if (auto listed = explicit_project_file_list(frame.core_request, folder, read))
    todo_files = std::move(*listed);
  else
    todo_files = resolve_files_in_folder(run.build.requested_files, folder);
  if (auto pages = expand_page_range(frame.core_request); pages && !pages->empty())
    todo_files = resolve_files_in_folder(*pages, folder);
  frame.todo = starting_todo_items(todo_files, read.changes_files);
  emit_operator_event(events,
                      {{"type", "op_thinking"}, {"label", "Checking the request and project context."}});
  emit_visible_progress_plan(events, frame.todo, "Checking the request and project context.",
                             "Plan and progress are visible here as the Operator works.", "running");

  {
    // A route that must answer a literal value, or a rate changed across the project, is carried
    // out and verified by the node itself, right after the first plan and before the run settles
    // its client and model; a verified completion ends the run without a model call.
    auto completing = contracts::run_contract_completions(state, run.ctx);
    std::optional<OperatorResult> completed = co_await std::move(completing);
    if (completed) co_return std::move(*completed);
  }
  {
    // The incremental feature mode, when switched on and asked for: each leaf of the feature lands
    // as a commit in a detached worktree of the project, and the last good state is what ships.
    fs::path root;
    if (run.input.project_dir) root = fs::path(std::string(text::trim(*run.input.project_dir)));
    auto featuring =
        contracts::run_incremental_feature_mode(state, run.ctx, std::move(root), run.input.model_override);
    std::optional<OperatorResult> featured = co_await std::move(featuring);
    if (featured) co_return std::move(*featured);
  }
  if (state.database) {
    (void)prune_operator_inbox(*state.database, state.auth.settings_locks, run.input.session_id.value_or(""),
                               static_cast<uint64_t>(state.auth.now_millis()));
  }
  frame.model = run_model(services, *run.ctx, run.input);
  if (state.database) {
    db::Database& db = *state.database;
    auto shown = [](const std::optional<std::string>& v) {
      return v ? "Some(\"" + *v + "\")" : std::string("None");
    };
    log::out(
        "[OperatorModelSelect] active_model=" + frame.model +
        " model_override=" + shown(run.input.model_override) +
        " operator_agent_model=" + shown(operator_agent_model(db, run.ctx->account_id)) +
        " operator_model_setting=" + shown(db::get_setting(db, nullptr, kOwnerAccountId, "operator_model")) +
        " active_model_setting=" + shown(db::get_setting(db, nullptr, kOwnerAccountId, "active_model")) +
        " support_model_setting=" + shown(db::get_setting(db, nullptr, kOwnerAccountId, "support_model")));
  }
  {
    // Request shapes answered at once, before the model is checked: a route's outcome ends the run.
    ShortcutRun shortcut{.run = run.ctx,
                         .full_request = frame.task,
                         .model = frame.model,
                         .model_port = run.input.llama_port,
                         .server_port = run.input.server_port,
                         .data_dir = services.data_dir};
    if (run.input.project_dir && !text::trim(*run.input.project_dir).empty())
      shortcut.project_dir = fs::path(std::string(text::trim(*run.input.project_dir)));
    boost::asio::awaitable<std::optional<OperatorResult>> trying =
        run_shortcut_builds(state, services, std::move(shortcut));
    std::optional<OperatorResult> taken = co_await std::move(trying);
    if (taken) {
      report_direct_path_outcome(events, frame.todo, *taken, direct_path_outcome_label(*taken));
      co_return std::move(*taken);
    }
  }
  {
    // A sentence that adds a model provider or switches models is carried out by the node itself,
    // before any model is needed: it is also how a person with no working model picks one.
    auto controlling = run_control_sentence_route(state, run.ctx, run.input.server_port);
    std::optional<OperatorResult> controlled = co_await std::move(controlling);
    if (controlled) co_return std::move(*controlled);
  }
  if (text::trim(frame.model).empty()) {
    std::string message =
        "No Operator model is configured right now. Open Models: dashboard.html?tab=models or Agents: "
        "dashboard.html?tab=agents to choose a healthy model.";
    emit_operator_event(events, {{"type", "op_error"}, {"error", message}});
    co_return failed_before_work(std::move(message));
  }
  frame.model_port = run.input.llama_port;
  if (services.models) {
    Result<uint16_t> port =
        co_await services.models->resolve_model_port(services.node, frame.model, run.input.llama_port);
    if (!port) {
      std::string message = port.error().message +
                            "\n\nFix it in the dashboard → Models (dashboard.html?tab=models) or Agents "
                            "(dashboard.html?tab=agents).";
      emit_operator_event(events, {{"type", "op_error"}, {"error", message}});
      co_return failed_before_work(std::move(message));
    }
    if (*port != run.input.llama_port)
      log::out(fmt::format("[OperatorModelSelect] resolved llama-server lane for '{}': port {} -> {}",
                           frame.model, run.input.llama_port, *port));
    frame.model_port = *port;
  }
  {
    // Before any route, the model restates the task and says how it will go about it; for a
    // deliverable its plan, expected features and pages are kept for the build steps that read
    // them. (Arguments of an awaited call are named first: the compiler mishandles temporaries
    // there.)
    // A site an earlier run of the conversation finished leaves its names out of what the starter
    // reads, so the new build does not take the old brand over.
    const std::vector<std::string> earlier = operator_state(state).build_names.of(run.ctx->conversation_id);
    std::string starter_text = starter_text_without_names(frame.core_request, earlier);
    if (starter_text.size() != frame.core_request.size()) {
      std::string joined;
      for (const auto& name : earlier) joined += (joined.empty() ? "" : ", ") + name;
      log::out("[Operator] brand reset: dropped earlier build name(s) from this run's context: " + joined);
    }
    // The starter is a model request: a key the person typed reaches it masked.
    StarterInputs starter{redact::mask_secrets_in_text(starter_text),
                          frame.core_request,
                          frame.model,
                          request_makes_deliverable(frame.core_request, read),
                          &operator_runs(state).starter,
                          run.ctx->account_id};
    RunStarterPorts starter_ports(
        services.calls, run.ctx, events,
        starter_due(services.environment(), frame.model, *run.ctx, state.auth.clock->steady_now()));
    boost::asio::awaitable<std::optional<StarterBreakdown>> breakdown =
        run_starter_breakdown(std::move(starter), starter_ports);
    frame.starter = co_await std::move(breakdown);
  }
  if (run.input.project_dir)
    frame.run_folder = std::string(text::trim(*run.input.project_dir));
  else if (const std::string persisted = persisted_project_dir(state.database.get()); !persisted.empty())
    frame.run_folder = persisted;
  else
    frame.run_folder = fs::current_path(ec);
  // Worktrees that runs of the run folder's repository left behind (a crash, a cut-off run) go
  // once nobody uses them and they have been idle for six hours, their delta saved first.
  if (!services.data_dir.empty()) {
    if (Result<fs::path> temp = ensure_private_temp_root(services.data_dir)) {
      auto collect = [folder = frame.run_folder, root = *temp, data = services.data_dir, ctx = run.ctx,
                      clock = state.auth.clock] {
        collect_stale_worktrees(
            folder, root, data, [ctx](json e) { emit_operator_event(ctx->events.get(), std::move(e)); },
            *clock);
      };
      co_await server::run_blocking_work(state, std::move(collect));
    }
  }
  co_return std::nullopt;
}

// Dispatch: the facts of the request, its spec, and the HTML-complexity decision.
boost::asio::awaitable<std::optional<OperatorResult>> request_facts_route(server::AppState& state, Run& run) {
  const RequestRead read = run.ctx->request_read();
  const std::string persisted = persisted_project_dir(state.database.get());
  run.facts =
      compute_dispatch_facts(run.frame.core_request, read, run.build.requested_files, run.input.project_dir,
                             persisted.empty() ? std::nullopt : std::optional<std::string>(persisted));
  // A run confined to a checkout (a self-fix fixer) changes that code where it stands: it is code
  // work in that folder, never a fresh deliverable built elsewhere.
  if (!run.ctx->confined_root.empty()) {
    run.facts.code_task = true;
    run.facts.makes_deliverable = false;
    run.facts.build_workspace = run.ctx->confined_root;
  }
  // A skill learned from a video, a status question across the app's systems and a request to
  // operate the app end the run before anything is prepared for a build.
  {
    auto immediately = immediate_dispatch_routes(state, *operator_services(state), run);
    std::optional<OperatorResult> immediate = co_await std::move(immediately);
    if (immediate) co_return immediate;
  }
  // A build too large for one run is scoped into a saved project of milestones instead.
  {
    auto scoping = milestone_scoping_route(state, *operator_services(state), run);
    std::optional<OperatorResult> scoped = co_await std::move(scoping);
    if (scoped) co_return scoped;
  }
  log::out("[Operator] workspace for this build: " + run.facts.build_workspace.string());
  const Env* env = operator_services(state)->env;
  const bool clean_loop = clean_build_loop_flag(env ? *env : ProcessEnv::instance());
  run.build.spec =
      build_spec_event(run.frame.core_request, read, run.facts, clean_loop, run.frame.has_conversation,
                       lookup_picture_subjects(operator_runs(state), run.frame.core_request));
  if (run.build.spec) {
    emit_operator_event(run.ctx->events.get(), *run.build.spec);
    if (providers::operator_debug_enabled(env ? *env : ProcessEnv::instance())) {
      // The goal is the request, which may carry a secret: the log shows it as the redactor leaves it.
      json shown = *run.build.spec;
      shown["goal"] = redact_for_record(shown.value("goal", ""));
      for (auto& item : shown["acceptance"])
        if (item.is_string()) item = redact_for_record(item.get<std::string>());
      log::out("[OperatorDebug] " + spec_debug_line(shown));
    }
  }
  HtmlDispatchInputs in{
      .clean_build_loop = clean_loop,
      .edits_existing_output = run.facts.edits_existing_output,
      .studio_or_desktop = mentions_studio_app(run.frame.core_request) ||
                           desktop_route_decision(run.frame.core_request, read, run.ctx->desktop_route),
      .named_outputs = run.facts.named_outputs,
      .read = read,
      .code_task = run.facts.code_task,
      .interactive_web_builder = wants_interactive_web_builder(
          run.frame.core_request, run.facts.edits_existing_output, false, {}, read, clean_loop),
      .studio_route = run.ctx->studio_route.has_value()};
  run.build.html = classify_html_dispatch(in);
  log::out(
      fmt::format("[Operator] html_dispatch complexity={} reason=\"{}\" expected_named_paths={} "
                  "requires_existing_output_edit={} "
                  "builder_path={} task=\"{}\"",
                  run.build.html.complexity, run.build.html.reason, json(run.facts.named_outputs).dump(),
                  run.facts.edits_existing_output, run.build.html.builder_path,
                  redact_for_record(text::utf8_prefix_chars(run.frame.task, 120))));
  emit_operator_event(run.ctx->events.get(), html_dispatch_event(run.build.html, run.facts.named_outputs,
                                                                 run.facts.edits_existing_output));
  // A standalone app the dispatch found more than one trivial page: the panel is told it is built
  // and tested step by step.
  if (run.build.html.complexity != "trivial" &&
      wants_standalone_web_artifact(run.frame.core_request, run.facts.edits_existing_output, read,
                                    run.ctx->desktop_route))
    emit_operator_event(run.ctx->events.get(),
                        {{"type", "op_thinking"},
                         {"label", "interactive app: building it step by step and testing each step"},
                         {"fast_path", "not_trivial_html"},
                         {"complexity", "complex"}});
  co_return std::nullopt;
}

// A named output the person placed themselves: an absolute path in a home or temporary folder
// (the folder need not exist yet) or in any folder that exists. The build then goes where it
// names, never into a fresh folder of its own.
bool output_placed_by_request(const std::string& output) {
  const fs::path p(output);
  if (!p.is_absolute()) return false;
  if (in_home_or_temp_folder(p)) return true;
  std::error_code ec;
  return fs::exists(p.parent_path(), ec);
}

// A fresh folder in the node's private temporary folder, named by the task's words.
Result<fs::path> reserve_run_folder(const OperatorServices& services, const Run& run) {
  Result<fs::path> root = ensure_private_temp_root(services.data_dir);
  if (!root) return fail(root.error().message);
  return reserve_artifact_dir(*root, run.ctx->core_request);
}

// Where the build may write: a fresh folder for a standalone deliverable (titled among the
// person's folders, or reserved in the node's private temporary folder), else the dispatch's
// workspace.
boost::asio::awaitable<std::optional<OperatorResult>> build_folder_route(const OperatorServices& services,
                                                                         Run& run) {
  run.build.build_dir = run.facts.build_workspace;
  // A code task builds in the repository it works on (a run held to a checkout stays in it); the
  // code pipeline isolates that repository in a worktree when it can.
  if (run.facts.code_task && run.ctx->confined_root.empty()) {
    const Env& env = services.environment();
    std::error_code ec;
    RepoRootPlaces places{.home = env.get("HOME").value_or(""), .own_source_root = find_app_source_root(env)};
    if (fs::path working = fs::current_path(ec); !ec) places.working_folder = working;
    // A scratch root is the node's own: a folder of a predictable name in the shared temporary
    // folder could be made beforehand by anyone.
    if (!services.data_dir.empty())
      if (Result<fs::path> temp = ensure_private_temp_root(services.data_dir)) places.scratch_base = *temp;
    // The project folder the person keeps in their settings stands for one the caller gave: their
    // code tasks stay in it rather than in a scratch folder.
    std::optional<std::string> project_dir = run.input.project_dir;
    if (!project_dir)
      if (std::string persisted = persisted_project_dir(services.node.database());
          !text::trim(persisted).empty() && fs::is_directory(std::string(text::trim(persisted)), ec))
        project_dir = std::move(persisted);
    run.build.target_repo_root = code_task_repo_root(
        project_dir, run.frame.core_request, run.ctx->request_read(), run.facts.build_workspace, places);
    if (run.build.target_repo_root) {
      run.build.build_dir = *run.build.target_repo_root;
      log::out("[Operator] code task repository root: " + run.build.build_dir.string());
    }
    co_return std::nullopt;
  }
  const bool absolute_named = std::ranges::any_of(run.facts.named_outputs, output_placed_by_request);
  const bool project_given = run.input.project_dir && !text::trim(*run.input.project_dir).empty();
  const RequestRead read = run.ctx->request_read();
  const Env& env = services.environment();
  const bool wants_folder =
      (clean_build_loop_flag(env) &&
       wants_standalone_web_artifact(run.frame.core_request, run.facts.edits_existing_output, read,
                                     run.ctx->desktop_route)) ||
      run.facts.makes_deliverable ||
      (read.changes_files != Tristate::no && !request_aims_at_own_source(run.frame.core_request, read));
  if (run.facts.code_task || absolute_named || project_given || run.facts.edits_existing_output ||
      !wants_folder)
    co_return std::nullopt;
  // A build the read does not tie to changing files, in a request that names no folder of its
  // own, goes where the person finds it: a folder named by what it makes in their "Sivo" folder.
  std::optional<fs::path> titled;
  if (read.changes_files != Tristate::yes && !services.profile_dir.empty() &&
      request_named_folders(run.frame.core_request).empty())
    titled = claim_titled_folder(services.profile_dir, build_folder_title(run.frame.core_request));
  Result<fs::path> folder = titled ? Result<fs::path>(*titled) : reserve_run_folder(services, run);
  if (!folder) {
    log::out("[operator] WARNING: could not reserve unique standalone artifact dir: " +
             folder.error().message + "; falling back to project_dir");
    co_return std::nullopt;
  }
  log::out("[operator] standalone artifact build -> unique clean dir " + folder->string() +
           " (not project_dir, not a git repo)");
  emit_operator_event(run.ctx->events.get(), {{"type", "op_thinking"},
                                              {"label", "Building it in " + folder->string()},
                                              {"build_dir", folder->string()}});
  run.build.build_dir = *folder;
  run.ctx->project_folder = *folder;
  co_return std::nullopt;
}

// A code task worked where it stands (no worktree will take it) brings the files the request names
// and its folder lacks from the scratch folders an earlier run of the same chat wrote them in.
boost::asio::awaitable<void> carry_over_route(const OperatorServices& services, Run& run) {
  db::Database* db = services.node.database();
  const int64_t conversation = run.input.conversation_id.value_or(0);
  if (!run.build.target_repo_root || run.ctx->worktree || conversation < 1 || db == nullptr ||
      services.data_dir.empty())
    co_return;
  auto seed = [db, conversation, &services, &run]() -> std::vector<std::string> {
    if (code_pipeline_would_isolate(run.build.build_dir, services.environment())) return {};
    const Result<fs::path> temp = ensure_private_temp_root(services.data_dir);
    if (!temp) return {};
    return seed_from_earlier_runs(*db, conversation, run.frame.core_request, run.build.build_dir,
                                  carry_over_roots(*temp));
  };
  auto seeding = run_blocking_work(services.node, seed);
  const std::vector<std::string> seeded = co_await std::move(seeding);
  if (seeded.empty()) co_return;
  emit_operator_event(run.ctx->events.get(),
                      {{"type", "op_thinking"},
                       {"label", "Brought " + join_texts(seeded, ", ") +
                                     " over from the earlier run in this chat so this task can continue from it."}});
}

// Named outputs that now exist in the build folder are named by their place there; when some were
// and the request edits them, the build must change what exists rather than only make it.
void rebase_named_outputs(Run& run) {
  bool replaced = false;
  std::error_code ec;
  for (auto& output : run.facts.named_outputs) {
    if (is_absolute_path(output)) continue;
    const fs::path joined = run.build.build_dir / output;
    if (!fs::is_regular_file(joined, ec)) continue;
    output = joined.string();
    run.facts.output_snapshots[output] = file_change_stamp(joined);
    replaced = true;
  }
  if (!replaced || run.facts.edits_existing_output || !mentions_edit_verb(run.frame.core_request)) return;
  for (const auto& [_, stamp] : run.facts.output_snapshots) {
    if (!stamp.present) continue;
    run.facts.edits_existing_output = true;
    log::out(
        "[Operator] edit-baseline re-resolution: declared outputs found in workspace after seeding — "
        "modified-signature "
        "contract armed");
    return;
  }
}

// The builder's result as the run's: the final reply composed, the answer's own report kept, and
// the outcome remembered for later runs (after `earlier_tools`, the calls made before the build).
boost::asio::awaitable<OperatorResult> close_build_result(const OperatorServices& services, Run& run,
                                                          OperatorResult result,
                                                          std::vector<std::string> earlier_tools = {}) {
  const Env& env = services.environment();
  FinalReplyInputs reply{.request = run.frame.core_request,
                         .closing_text = result.summary,
                         .written = result.files_changed,
                         .issues = run.build.issues,
                         .touched = result.files_changed,
                         .read = run.ctx->request_read(),
                         .strict_artifact_gate = env::on(env, "SIVO_STRICT_ARTIFACT_GATE"),
                         .home = env.get("HOME").value_or(""),
                         .rich_reply = rich_reply_composer(services.reports),
                         .self_answered = run.ctx->unanswered_questions.take(),
                         .account_id = run.ctx->account_id,
                         .reports = &services.node.runs->final_reports};
  const FinalReply final_reply = co_await compose_final_reply_off_loop(services.node, reply);
  result.summary = final_reply.text;
  // The answer's own report is kept under the answer, for the job result to show the same.
  if (services.reports && !final_reply.report_kept) {
    FinalReportAsk ask{.request = run.frame.core_request,
                       .answer = result.summary,
                       .changed_paths = result.files_changed,
                       .issue_lines = {},
                       .evidence_paths = result.files_changed,
                       .status_hint = std::nullopt,
                       .keep = true,
                       .account_id = run.ctx->account_id,
                       .reports = &services.node.runs->final_reports};
    // Named work and awaitable: g++ 12 destroys temporaries of a co_await expression twice.
    auto keep = [&services, &ask] { return services.reports->final_report(ask); };
    auto keeping = run_blocking_work(services.node, keep);
    const std::optional<json> kept = co_await std::move(keeping);
    (void)kept;
  }
  remember_build_outcome(services, run, result, earlier_tools);
  co_return result;
}

// A request the run-start read gave to a studio, and which edits no existing output, is made by
// the studio's tool without a model loop; a 3D studio that exported no checked model and
// screenshot leaves the run to the page builders.
boost::asio::awaitable<std::optional<OperatorResult>> studio_route(const OperatorServices& services,
                                                                   Run& run) {
  if (!run.ctx->studio_route || run.facts.edits_existing_output) co_return std::nullopt;
  StudioRouteInput input{.run = run.ctx,
                         .studio = static_cast<Studio>(*run.ctx->studio_route),
                         .task = run.frame.core_request,
                         .named_outputs = run.facts.named_outputs,
                         .requested_files = run.build.requested_files};
  boost::asio::awaitable<StudioRouteEnd> routing = run_studio_route(services, std::move(input));
  StudioRouteEnd end = co_await std::move(routing);
  if (!end.result) co_return std::nullopt;
  run.build.route_label = end.outcome_label;
  auto closing = close_build_result(services, run, std::move(*end.result));
  co_return co_await std::move(closing);
}

// What the builder is handed of the run.
builder::BuildArtifactRequest artifact_request(const Run& run) {
  return builder::BuildArtifactRequest{.run = run.ctx,
                                       .task = run.frame.task,
                                       .core_request = run.frame.core_request,
                                       .build_dir = run.build.build_dir,
                                       .model = run.frame.model,
                                       .model_port = run.frame.model_port,
                                       .server_port = run.frame.server_port,
                                       .named_outputs = run.facts.named_outputs,
                                       .edits_existing_output = run.facts.edits_existing_output};
}

// A request the dispatch found a trivial single HTML file is built at once: generated once,
// checked once in the browser. A target that already holds content is never overwritten: the run
// takes the full build for it, or (for a fresh deliverable) builds the page in a folder of its own in
// the node's private temporary folder.
boost::asio::awaitable<std::optional<OperatorResult>> trivial_page_route(const OperatorServices& services,
                                                                         Run& run) {
  if (run.build.html.complexity != "trivial" || !offers_route(services.routes, NodeRoute::trivial_page))
    co_return std::nullopt;
  RunEventSender* events = run.ctx->events.get();
  const std::string& reason = run.build.html.reason;
  const std::string name = run.facts.named_outputs.empty() ? "index.html" : run.facts.named_outputs.front();
  const bool absolute = is_absolute_path(name);
  fs::path target = absolute ? fs::path(name) : run.facts.build_workspace / name;
  std::error_code ec;
  if (fs::exists(target, ec) && fs::file_size(target, ec) != 0 && !ec) {
    Result<fs::path> root = ensure_private_temp_root(services.data_dir);
    if (!run.facts.makes_deliverable || run.facts.edits_existing_output || absolute || !root) {
      emit_operator_event(events, {{"type", "op_thinking"},
                                   {"label", "Trivial HTML fast-path skipped (" + reason +
                                                 "); target already exists and is non-empty, so the isolated "
                                                 "build path will handle it."},
                                   {"fast_path", "not_trivial_html"},
                                   {"complexity", "complex"},
                                   {"target", target.string()}});
      co_return std::nullopt;
    }
    const fs::path file = target.filename().empty() ? fs::path("index.html") : target.filename();
    target = *root / "sivo-operator-trivial-artifacts" / run.ctx->run_id / file;
  }
  emit_operator_event(events,
                      {{"type", "op_thinking"},
                       {"label", "Trivial HTML fast-path selected (" + reason +
                                     ") - generating once, then doing one browser verification pass."},
                       {"fast_path", "trivial_html"},
                       {"complexity", "trivial"},
                       {"target", target.string()}});
  TrivialPageRequest request{.run = run.ctx,
                             .task = run.frame.task,
                             .target = target,
                             .model = run.frame.model,
                             .model_port = run.frame.model_port};
  TrivialPageOutcome built = co_await services.routes->build_trivial_html_page(std::move(request));
  if (built.not_fully_verified && built.written.empty()) {
    // No page came of it (the model answered no page, or the page could not be written): there
    // is nothing to report as built, so the request takes the road it had without the fast path.
    log::out("[Operator] trivial_fast_path wrote no page: " + built.text);
    emit_operator_event(events, {{"type", "op_thinking"},
                                 {"label", "Trivial HTML fast-path produced no page (" + built.text +
                                               ") - building it the full way instead."},
                                 {"fast_path", "not_trivial_html"},
                                 {"complexity", "complex"}});
    co_return std::nullopt;
  }
  OperatorResult result;
  result.files_changed = std::move(built.written);
  result.iterations = 1;
  // The page's pattern or lesson is remembered under the route that built it.
  run.build.route_label = "trivial_html_fast_path";
  if (built.not_fully_verified) {
    result.status = "incomplete";
    result.summary =
        "Trivial HTML fast-path could not fully verify the artifact after one repair attempt: " + built.text;
  } else {
    result.status = "done";
    result.summary = std::move(built.text);
  }
  auto closing = close_build_result(services, run, std::move(result));
  OperatorResult closed = co_await std::move(closing);
  co_return closed;
}

// A run no road before took whose request makes no page is planned and carried out by the
// pipeline of a code task; the page builders would answer it with a page it never asked for.
bool takes_standard_pipeline(const OperatorServices& services, const Run& run) {
  const RequestRead read = run.ctx->request_read();
  if (!makes_no_page(run.frame.core_request, run.facts.named_outputs, read)) return false;
  // A run the desktop route decided drives this computer keeps the agent kernel's road too, which
  // looks at the desktop first (the read alone is tested by makes_no_page).
  if (desktop_route_decision(run.frame.core_request, read, run.ctx->desktop_route)) return false;
  if (run_takes_interactive_build(run, services.environment())) return false;
  const std::vector<std::string> subjects =
      services.node.runs ? lookup_picture_subjects(*services.node.runs, run.frame.core_request)
                         : std::vector<std::string>{};
  return !run_takes_visual_page_build(run, subjects);
}

// The build: handed to the builder, whose answer ends the run.
boost::asio::awaitable<OperatorResult> build_route(server::AppState& state, const OperatorServices& services,
                                                   Run& run) {
  builder::BuildArtifactRequest request = artifact_request(run);
  std::optional<std::string> visual_label;
  {
    // One interactive page or game is built as one web file, whole or step by step; the panel is
    // told which.
    const Env& env = services.environment();
    if (run_takes_interactive_build(run, env)) {
      // With the clean build loop off, a fresh page the request builds is written whole (by the
      // model-directed build loop) and an edit of an existing page step by step.
      const bool clean = clean_build_loop_flag(env);
      const bool whole =
          !clean && wants_full_file_page_build(run.frame.core_request, builder::artifact_target_path(request),
                                               run.facts.edits_existing_output, run.ctx->request_read());
      run.build.interactive = interactive_build_mode(run.ctx->request_read(), clean, whole);
      request.full_file_build = run.build.interactive->full_file;
      request.interactive_page = true;
      const RequestRead read = run.ctx->request_read();
      request.page_fallback = builder::choose_page_fallback(
          {.makes_game = request_makes_game(run.frame.core_request, read),
           .real_time_3d_page = read.real_time_3d == Tristate::yes && read.makes == "web_page",
           .real_time_3d_game = wants_real_time_3d_game(read)},
          run.frame.core_request, env);
      emit_operator_event(run.ctx->events.get(),
                          {{"type", "op_thinking"}, {"label", run.build.interactive->label}});
    } else if (run_takes_visual_page_build(
                   run, lookup_picture_subjects(operator_runs(state), run.frame.core_request))) {
      // One visual page that needs pictures: the builder aims at that page alone, whole or step
      // by step as a page of its kind is written.
      const VisualPageBuild visual = visual_page_build(run);
      visual_label = visual.outcome_label;
      request.full_file_build = visual.full_file;
      request.named_outputs = {visual.target.string()};
      emit_operator_event(run.ctx->events.get(), {{"type", "op_thinking"}, {"label", visual.label}});
    }
  }
  builder::BuildArtifactOutcome outcome = co_await builder::build_artifact(state, std::move(request));
  // The browser the interactive build's checks kept open is let go, whatever the build's outcome.
  if (run.build.interactive && services.page_verifier) {
    auto stop = [verifier = services.page_verifier] { return verifier->shut_down_service(); };
    auto stopping = server::run_blocking_work(state, std::move(stop));
    if (co_await std::move(stopping))
      log::out("[Operator] persistent verifier shut down after the interactive build");
  }
  // A fallback's build already said how the authored attempt failed.
  if (run.build.interactive && outcome.result && outcome.result->status != "done" &&
      outcome.fallback_label.empty())
    log::out("[Operator] model interactive artifact attempt failed: " +
             redact_for_record(text::utf8_prefix_chars(outcome.result->summary, 400)));
  // A fallback's result is already worded; its outcome is remembered under its own label.
  if (!outcome.fallback_label.empty()) run.build.route_label = outcome.fallback_label;
  if (run.build.interactive && outcome.result && outcome.fallback_label.empty())
    settle_interactive_build_failure(*outcome.result);
  // A visual page that was built is remembered under the way it was built; one that was not ends
  // incomplete, and no way of building it is remembered as a pattern.
  if (visual_label && outcome.result &&
      !settle_interactive_build_failure(*outcome.result, kVisualPageNotBuilt))
    run.build.route_label = *visual_label;
  if (!outcome.result) {
    std::string message =
        "could not build: " +
        (outcome.cannot_run.empty() ? std::string(builder::kNoArtifactBuilder) : outcome.cannot_run);
    emit_operator_event(run.ctx->events.get(), {{"type", "op_error"}, {"error", message}});
    OperatorResult failed = failed_before_work(std::move(message));
    failed.iterations = 1;
    co_return failed;
  }
  // A build the direct tool loop gave way to goes on from the run's record of tool use: its
  // success is remembered by the calls of the loop's last incomplete attempt, then by its own way.
  auto closing = close_build_result(services, run, std::move(*outcome.result), run.tool_use->tools);
  co_return co_await std::move(closing);
}

// A build handed whole to the agent kernel, locked to the first named output still to be made:
// its result ends the run; nothing when the builder could not run it (the run goes on as it
// would have without the route).
boost::asio::awaitable<std::optional<OperatorResult>> kernel_build_route(server::AppState& state,
                                                                         const OperatorServices& services,
                                                                         Run& run) {
  log::out("[operator] DISPATCH -> agent_kernel (complex build, SIVO_KERNEL_ALL_BUILDS) for: " +
           text::utf8_prefix_chars(run.frame.core_request, 70));
  builder::BuildArtifactRequest request = artifact_request(run);
  request.kernel_route = true;
  request.kernel_output =
      select_kernel_target_path(run.facts.named_outputs, run.frame.core_request, run.build.build_dir);
  builder::BuildArtifactOutcome outcome = co_await builder::build_artifact(state, std::move(request));
  if (!outcome.result) {
    log::out("[operator] kernel-all-builds route failed (" + outcome.cannot_run +
             "); falling back to standard pipeline");
    co_return std::nullopt;
  }
  auto closing = close_build_result(services, run, std::move(*outcome.result));
  OperatorResult result = co_await std::move(closing);
  co_return result;
}

}  // namespace

boost::asio::awaitable<OperatorResult> run_operator(server::AppState& state, std::shared_ptr<RunContext> ctx,
                                                    OperatorRunRequest request) {
  std::shared_ptr<OperatorServices> services = operator_services(state);
  Run run{.ctx = std::move(ctx), .input = std::move(request)};
  std::optional<OperatorResult> ended = co_await working_model_route(state, *services, run);
  if (ended) co_return std::move(*ended);
  // A command that only changes the app itself is applied by its windows, without a model.
  std::optional<OperatorResult> app_control = co_await app_control_route(state, run);
  if (app_control) co_return std::move(*app_control);
  std::optional<OperatorResult> answered = co_await early_read_routes(state, *services, run);
  if (answered) co_return std::move(*answered);
  std::optional<OperatorResult> dispatched = co_await request_facts_route(state, run);
  if (dispatched) co_return std::move(*dispatched);
  std::optional<OperatorResult> trivial = co_await trivial_page_route(*services, run);
  if (trivial) co_return std::move(*trivial);
  std::optional<OperatorResult> prepared = co_await build_folder_route(*services, run);
  if (prepared) co_return std::move(*prepared);
  co_await carry_over_route(*services, run);
  rebase_named_outputs(run);
  std::optional<OperatorResult> studio = co_await studio_route(*services, run);
  if (studio) co_return std::move(*studio);
  {
    const Env& env = services->environment();
    const std::string& request = run.frame.core_request;
    if (providers::operator_debug_enabled(env))
      log::out(fmt::format("[Operator] START: task={}, len={}",
                           redact_for_record(text::utf8_prefix_chars(request, 60)), request.size()));
    else
      log::out(fmt::format("[Operator] START: len={}", request.size()));
  }
  std::optional<OperatorResult> read = co_await read_shortcut_route(*services, run);
  if (read) co_return std::move(*read);
  // Opening an installed application by name, or a web search whose top link is handed back.
  std::optional<OperatorResult> second = co_await second_stage_routes(state, *services, run);
  if (second) co_return std::move(*second);
  std::optional<OperatorResult> project = co_await multi_file_route(state, *services, run);
  if (project) {
    if (run.build.route_label.empty()) run.build.route_label = "multi_node_direct";
    auto closing = close_build_result(*services, run, std::move(*project));
    co_return co_await std::move(closing);
  }
  // A self-improvement import asks which skill when that is unclear, and an import into the node's
  // own source (or its frontend-design skill) is written and checked without a model.
  std::optional<OperatorResult> railed = co_await self_improvement_rails(state, *services, run);
  if (railed) co_return std::move(*railed);
  // A message that needs no tool work and names nothing is answered by one model reply.
  std::optional<OperatorResult> replied = co_await simple_reply_route(*services, run);
  if (replied) co_return std::move(*replied);
  // Small requests (a fix in one named file, one page) are answered by a direct generator.
  std::optional<FastPathEnd> fast = co_await fast_path_route(state, *services, run);
  if (fast) {
    run.build.route_label = fast->label;
    run.build.route_tools = std::move(fast->tools);
    auto closing = close_build_result(*services, run, std::move(fast->result));
    co_return co_await std::move(closing);
  }
  if (kernel_all_builds_enabled(services->environment())) {
    std::optional<OperatorResult> kernel = co_await kernel_build_route(state, *services, run);
    if (kernel) co_return std::move(*kernel);
  }
  // One new page the request makes, which none of the run's own page builders takes, is written
  // directly before the longer roads.
  std::optional<FastPathEnd> page = co_await single_html_direct_route(state, *services, run);
  if (page) {
    run.build.route_label = page->label;
    auto closing = close_build_result(*services, run, std::move(page->result));
    co_return co_await std::move(closing);
  }
  if (takes_code_pipeline(run.facts) || takes_standard_pipeline(*services, run))
    co_return co_await code_pipeline_route(state, *services, run);
  co_return co_await build_route(state, *services, run);
}

}  // namespace sivo::operator_
