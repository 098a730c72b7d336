#include "operator/entry/operator_run.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <system_error>

#include "core/env_table.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/log.h"
#include "core/model_ref.h"
#include "core/private_temp.h"
#include "core/redact.h"
#include "core/text.h"
#include "core/time.h"
#include "db/settings_store.h"
#include "db/stores/operator_events.h"
#include "db/stores/operator_resume_states.h"
#include "db/stores/operator_sessions.h"
#include "lanes/engine_body.h"
#include "lanes/engine_client.h"
#include "lanes/lane_ports.h"
#include "lanes/lane_runtime_state.h"
#include "operator/branches/control_routes.h"
#include "operator/branches/studio_routes.h"
#include "operator/builder/artifact_build.h"
#include "operator/contracts/completions.h"
#include "operator/contracts/contract_phases.h"
#include "operator/contracts/incremental_feature.h"
#include "operator/entry/app_control_route.h"
#include "operator/entry/code_pipeline.h"
#include "operator/entry/dispatch_routes.h"
#include "operator/entry/early_routes.h"
#include "operator/entry/fast_paths.h"
#include "operator/entry/final_status_rules.h"
#include "operator/entry/interactive_route.h"
#include "operator/entry/kernel_route.h"
#include "operator/entry/late_routes.h"
#include "operator/entry/milestone_scoping.h"
#include "operator/entry/multi_file_route.h"
#include "operator/entry/open_folders.h"
#include "operator/entry/operator_continuity.h"
#include "operator/entry/page_check_phase.h"
#include "operator/entry/play_test_redrive.h"
#include "operator/entry/read_shortcut.h"
#include "operator/entry/run_closing.h"
#include "operator/entry/second_stage_routes.h"
#include "operator/entry/shortcut_routes.h"
#include "operator/entry/site_finalize_phase.h"
#include "operator/entry/skill_import_route.h"
#include "operator/kernel/file_sort.h"
#include "operator/model/operator_model_select.h"
#include "operator/model/operator_persona.h"
#include "operator/model/operator_state.h"
#include "operator/run/account_run_folders.h"
#include "operator/run/auto_preview.h"
#include "operator/run/build_names.h"
#include "operator/run/build_support.h"
#include "operator/run/deliverable_caveat.h"
#include "operator/run/desktop_route.h"
#include "operator/run/dispatch.h"
#include "operator/run/evidence_watch.h"
#include "operator/run/fan_out.h"
#include "operator/run/final_reply.h"
#include "operator/run/final_status.h"
#include "operator/run/lesson_feed.h"
#include "operator/run/lesson_record.h"
#include "operator/run/operator_inbox.h"
#include "operator/run/outcome_memory.h"
#include "operator/run/pre_read.h"
#include "operator/run/prior_resume_state.h"
#include "operator/run/queue_text.h"
#include "operator/run/repo_root.h"
#include "operator/run/route_tests.h"
#include "operator/run/run_context.h"
#include "operator/run/run_events.h"
#include "operator/run/run_notes.h"
#include "operator/run/task_hash.h"
#include "operator/run_gates/file_effect.h"
#include "operator/text/artifact_request_check.h"
#include "operator/text/folder_title.h"
#include "operator/text/page_range.h"
#include "operator/text/path_forms.h"
#include "operator/text/request/aims.h"
#include "operator/text/request/quick_questions.h"
#include "operator/text/request/shapes.h"
#include "operator/tools/tool_bus.h"
#include "providers/call_switches.h"
#include "providers/model_provider.h"
#include "server/app_state.h"
#include "server/auth/crypto_kit.h"
#include "server/blocking_work.h"
#include "skills/skill_review.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The starter breakdown's ports: the run's own model call and its panel.
class RunStarterPorts final : public StarterPorts {
 public:
  RunStarterPorts(server::AppState& state, std::shared_ptr<RunContext> run, RunEventSender* events)
      : state_(state), run_(std::move(run)), events_(events) {}
  boost::asio::awaitable<Result<json>> call_model(json body) override {
    return call_run_model(state_, run_, std::move(body));
  }
  void emit(json event) override { emit_operator_event(events_, std::move(event)); }

 private:
  server::AppState& state_;
  std::shared_ptr<RunContext> run_;
  RunEventSender* events_;
};

std::optional<std::string> trimmed(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return std::string(text::trim(*value));
}

std::string persisted_project_dir(server::AppState& state) {
  if (!state.database) return {};
  return db::get_setting(*state.database, nullptr, kOwnerAccountId, "project_dir").value_or("");
}

// The run's model: the caller's override, trimmed (even when that leaves nothing); else, for a site
// or starter build (the task budget), the support model the settings name; else the operator's
// choice. A model the person chose for the run is never replaced.
std::string run_model(server::AppState& state, const OperatorServices& services, const RunContext& ctx,
                      const OperatorRunRequest& request) {
  if (request.model_override) return std::string(text::trim(*request.model_override));
  if (state.database && request_wants_support_model_build(request.request)) {
    std::string support = resolve_support_model_setting(*state.database, nullptr);
    if (!support.empty()) {
      log::out("[Operator] site/starter build: running on the support model " + support);
      return support;
    }
  }
  return services.models ? services.models->select_model(state, ctx) : std::string();
}

// Start-up: the frame, the panel, the starting todo list, the model check and the collection of
// stale worktrees. A run without a model ends here.
boost::asio::awaitable<std::optional<OperatorResult>> startup_route(server::AppState& state,
                                                                    const OperatorServices& services,
                                                                    Run& run) {
  RunFrame& frame = run.frame;
  frame.task = run.input.request;
  frame.core_request = strip_operator_request_heading(frame.task);
  frame.started = state.auth.clock->steady_now();
  frame.session_id = trimmed(run.input.session_id).value_or(server::auth::uuid_v4());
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
  frame.model = run_model(state, services, *run.ctx, run.input);
  if (state.database) {
    db::Database& db = *state.database;
    auto shown = [](const std::optional<std::string>& v) {
      return v ? "Some(\"" + *v + "\")" : std::string("None");
    };
    log::out(
        "[OperatorModelSelect] active_model=" + frame.model + " model_override=" +
        shown(run.input.model_override) + " operator_agent_model=" + shown(operator_agent_model(db)) +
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
        co_await services.models->resolve_model_port(state, frame.model, run.input.llama_port);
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
    RunStarterPorts starter_ports(state, run.ctx, events);
    boost::asio::awaitable<std::optional<StarterBreakdown>> breakdown =
        run_starter_breakdown(std::move(starter), starter_ports);
    frame.starter = co_await std::move(breakdown);
  }
  if (run.input.project_dir)
    frame.run_folder = std::string(text::trim(*run.input.project_dir));
  else if (const std::string persisted = persisted_project_dir(state); !persisted.empty())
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
boost::asio::awaitable<std::optional<OperatorResult>> dispatch_route(server::AppState& state, Run& run) {
  const RequestRead read = run.ctx->request_read();
  const std::string persisted = persisted_project_dir(state);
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
                       lookup_picture_subjects(state, run.frame.core_request));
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
          run.frame.core_request, run.facts.edits_existing_output, false, {}, read, clean_loop)};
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

// A fresh folder in the node's private temporary folder, named by the run.
Result<fs::path> reserve_run_folder(const OperatorServices& services, const Run& run) {
  Result<fs::path> root = ensure_private_temp_root(services.data_dir);
  if (!root) return fail(root.error().message);
  return reserve_artifact_dir(*root, run.ctx->run_id);
}

// Where the build may write: a fresh folder for a standalone deliverable (titled among the
// person's folders, or reserved in the node's private temporary folder), else the dispatch's
// workspace.
boost::asio::awaitable<std::optional<OperatorResult>> workspace_route(server::AppState& state,
                                                                      const OperatorServices& services,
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
      if (std::string persisted = persisted_project_dir(state);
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

// What the build leaves for later runs: the pattern of a success (and the page it built, in the
// memory inbox), the lesson of the issues it ended with, or a lesson to avoid what failed.
// `earlier_tools` are the calls the run made before this build took over, which its pattern
// names first.
void remember_build_outcome(server::AppState& state, const OperatorServices& services, const Run& run,
                            const OperatorResult& result, const std::vector<std::string>& earlier_tools) {
  const std::string task = redact_for_record(run.frame.core_request);
  // An interactive page build is remembered under the way it was built.
  std::vector<std::string> route;
  if (run.build.interactive) route.push_back(run.build.interactive->outcome_label);
  if (!run.build.route_label.empty()) route.push_back(run.build.route_label);
  std::vector<std::string> chain = earlier_tools;
  chain.insert(chain.end(), route.begin(), route.end());
  // A finished build that left warnings (a self-review gap) is remembered as a lesson, not as a
  // pattern to repeat.
  const int64_t account = run.ctx->account_id;
  if (result.status == "done" && run.build.issues.empty()) {
    if (services.stores)
      services.stores->record_operator_outcome_memory(
          state, account, task, run.build.route_tools.empty() ? chain : run.build.route_tools,
          result.files_changed, result.iterations, redact_for_record(result.summary));
    if (state.database) remember_built_preview(*state.database, task, result.files_changed);
  } else if (services.stores && !run.build.issues.empty()) {
    // A build that ended with concrete issues leaves them as the lesson later runs are given.
    record_failure_lesson(state, *services.stores, account, task, run.build.issues);
  } else if (services.stores) {
    services.stores->remember_avoid_lesson(
        state, account, task, route.empty() ? run.build.html.builder_path : route.front(), result.summary);
  }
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
boost::asio::awaitable<OperatorResult> close_build_result(server::AppState& state,
                                                          const OperatorServices& services, Run& run,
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
                         .reports = &operator_runs(state).final_reports};
  const FinalReply final_reply = co_await compose_final_reply_off_loop(state, reply);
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
                       .reports = &operator_runs(state).final_reports};
    // Named work and awaitable: g++ 12 destroys temporaries of a co_await expression twice.
    auto keep = [&services, &ask] { return services.reports->final_report(ask); };
    auto keeping = server::run_blocking_work(state, keep);
    const std::optional<json> kept = co_await std::move(keeping);
    (void)kept;
  }
  remember_build_outcome(state, services, run, result, earlier_tools);
  co_return result;
}

// A request the run-start read gave to a studio, and which edits no existing output, is made by
// the studio's tool without a model loop; a 3D studio that exported no checked model and
// screenshot leaves the run to the page builders.
boost::asio::awaitable<std::optional<OperatorResult>> studio_route(server::AppState& state,
                                                                   const OperatorServices& services, Run& run) {
  if (!run.ctx->studio_route || run.facts.edits_existing_output) co_return std::nullopt;
  StudioRouteInput input{.run = run.ctx,
                         .studio = static_cast<Studio>(*run.ctx->studio_route),
                         .task = run.frame.core_request,
                         .named_outputs = run.facts.named_outputs,
                         .requested_files = run.build.requested_files};
  boost::asio::awaitable<StudioRouteEnd> routing = run_studio_route(state, services, std::move(input));
  StudioRouteEnd end = co_await std::move(routing);
  if (!end.result) co_return std::nullopt;
  run.build.route_label = end.outcome_label;
  auto closing = close_build_result(state, services, run, std::move(*end.result));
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
boost::asio::awaitable<std::optional<OperatorResult>> trivial_page_route(server::AppState& state,
                                                                         const OperatorServices& services,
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
  TrivialPageOutcome built = co_await services.routes->build_trivial_html_page(state, std::move(request));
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
  if (built.not_fully_verified) {
    result.status = "incomplete";
    result.summary =
        "Trivial HTML fast-path could not fully verify the artifact after one repair attempt: " + built.text;
  } else {
    result.status = "done";
    result.summary = std::move(built.text);
  }
  auto closing = close_build_result(state, services, run, std::move(result));
  OperatorResult closed = co_await std::move(closing);
  co_return closed;
}

// A run no road before took whose request makes no page is planned and carried out by the
// pipeline of a code task; the page builders would answer it with a page it never asked for.
bool takes_standard_pipeline(server::AppState& state, const OperatorServices& services, const Run& run) {
  const RequestRead read = run.ctx->request_read();
  if (!makes_no_page(run.frame.core_request, run.facts.named_outputs, read)) return false;
  // A run the desktop route decided drives this computer keeps the agent kernel's road too, which
  // looks at the desktop first (the read alone is tested by makes_no_page).
  if (desktop_route_decision(run.frame.core_request, read, run.ctx->desktop_route)) return false;
  if (run_takes_interactive_build(run, services.environment())) return false;
  return !run_takes_visual_page_build(run, lookup_picture_subjects(state, run.frame.core_request));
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
    } else if (run_takes_visual_page_build(run, lookup_picture_subjects(state, run.frame.core_request))) {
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
  auto closing = close_build_result(state, services, run, std::move(*outcome.result), run.tool_use->tools);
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
      kernel_output_path(run.facts.named_outputs, run.frame.core_request, run.build.build_dir);
  builder::BuildArtifactOutcome outcome = co_await builder::build_artifact(state, std::move(request));
  if (!outcome.result) {
    log::out("[operator] kernel-all-builds route failed (" + outcome.cannot_run +
             "); falling back to standard pipeline");
    co_return std::nullopt;
  }
  auto closing = close_build_result(state, services, run, std::move(*outcome.result));
  OperatorResult result = co_await std::move(closing);
  co_return result;
}

// The lane check of a build: the failure text, or none when the lane answered.
boost::asio::awaitable<std::optional<std::string>> check_model_lane(server::AppState& state, uint16_t port,
                                                                    std::string model) {
  auto probe = [&state, port, model = std::move(model)] { return probe_model_lane(state, port, model); };
  co_return co_await server::run_blocking_work(state, std::move(probe));
}

// A code task that changed files leaves its goal root, one row per touched file (build output,
// dependencies and caches left out) and the run's final status in the task ledger.
void record_code_task_ledger(server::AppState& state, const RunContext& ctx, const OperatorResult& result) {
  if (!state.database || result.files_changed.empty() || !is_code_task(ctx.core_request, ctx.request_read()))
    return;
  db::Database& db = *state.database;
  const std::string hash = goal_root_hash(ctx.core_request);
  ensure_goal_root(db, hash, redact_for_record(ctx.core_request));
  static constexpr std::string_view kSkipped[] = {"node_modules", "target",      ".git", "dist",
                                                  ".next",        "__pycache__", ".venv"};
  for (const auto& raw : result.files_changed) {
    const std::string path(text::trim(raw));
    if (path.empty()) continue;
    bool skipped = false;
    size_t begin = 0;
    while (begin <= path.size() && !skipped) {
      const size_t end = std::min(path.find_first_of("/\\", begin), path.size());
      const std::string_view part = std::string_view(path).substr(begin, end - begin);
      for (std::string_view s : kSkipped) skipped = skipped || part == s;
      begin = end + 1;
    }
    if (!skipped) record_ledger_entry(db, hash, "file_touched", path, path, std::nullopt, std::nullopt);
  }
  record_ledger_entry(db, hash, "check_run", "operator run terminated", std::nullopt,
                      "operator(final status)", result.status);
}

// The run's lesson, distilled from its final status, the tools it called and the classes of their
// failures, recorded in its account's learning store and its outcome credited to the lessons its
// prompts were given; a store that cannot be saved is logged. Its procedural insights go to the
// account's operator memories.
void record_run_lesson(server::AppState& state, RunContext& ctx, const OperatorResult& result,
                       std::chrono::steady_clock::time_point started) {
  // The injected lessons are taken even when nothing is saved, so no later recording credits them.
  std::vector<std::string> injected = take_injected_lesson_ids(ctx);
  if (!state.database) return;
  const auto now = static_cast<uint64_t>(std::max<int64_t>(0, unix_seconds(state.auth.clock->system_now())));
  // The commands that verified the run's own files, kept for a later run of the task class; a
  // command may carry a secret, so each is kept as the redactor leaves it.
  std::vector<std::string> commands =
      project_verification_commands(ctx.verified_commands->snapshot(), result.files_changed);
  for (auto& c : commands) c = redact_for_record(c);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(state.auth.clock->steady_now() - started).count();
  // A run its job stopped on the time limit timed out, though it closed as cancelled.
  const std::string status = ctx.timed_out.load() ? std::string("timeout") : result.status;
  RunLessonFacts facts{.task = redact_for_record(ctx.core_request),
                       .final_status = status,
                       .tools = ctx.called_tools.snapshot(),
                       .errors = ctx.tool_errors.snapshot(),
                       .duration_ms = static_cast<uint64_t>(std::max<int64_t>(0, elapsed)) * 1000,
                       .success_commands = std::move(commands),
                       .guard_kill_reason = ctx.take_stall_reason(),
                       .injected_ids = std::move(injected),
                       .run_key = ctx.run_id.empty() ? std::string() : "run_" + ctx.run_id};
  if (ctx.conversation_id >= 1) facts.conversation_id = static_cast<uint64_t>(ctx.conversation_id);
  const Status saved = change_learning_store(
      *state.database, state.auth.settings_locks,
      [&facts, now](LearningStore& store) { record_run_lesson_into(store, facts, now); }, ctx.account_id);
  if (!saved)
    log::out("[learning] this run's lesson and its outcome were not saved: " + saved.error().message);
  derive_procedural_lessons(*state.database, *state.auth.clock, ctx.account_id, facts.task,
                            outcome_label(status), facts.tools, result.files_changed.size(),
                            result.iterations, redact_for_record(result.summary));
}

// A run that was not small is reviewed in the background for a skill worth keeping; nothing waits
// for it. Only the owner's runs: the learned skills are read by every account's runs.
void start_skill_review(server::AppState& state, const std::shared_ptr<RunContext>& ctx,
                        const OperatorResult& result, const boost::asio::any_io_executor& executor) {
  skills::SkillReviewInput input{result.status, ctx->core_request, result.summary, result.files_changed,
                                 result.iterations};
  if (ctx->account_id != kOwnerAccountId || !skills::review_is_due(input)) return;
  skills::SkillReviewServices s{.database = state.database.get(), .env = &ProcessEnv::instance()};
  s.call_model = [&state, ctx](json body) -> boost::asio::awaitable<Result<json>> {
    Result<json> reply = co_await call_run_model(state, ctx, std::move(body));
    co_return reply;
  };
  s.publish = [events = ctx->events](json event) { emit_operator_event(events.get(), std::move(event)); };
  s.offload = [&state](std::function<void()> work) -> boost::asio::awaitable<void> {
    auto running = server::run_blocking_work(state, [work = std::move(work)] {
      work();
      return true;
    });
    (void)co_await std::move(running);
  };
  boost::asio::co_spawn(executor, skills::run_skill_review(std::move(s), std::move(input)),
                        boost::asio::detached);
}

verify::SiteFinalizeStore* finalize_store(const OperatorServices& services) {
  return services.page_verifier ? services.page_verifier->finalize_store() : nullptr;
}

// The closing account of a run, then the end of its check records (nothing reads them after): the
// run card of what it delivered and how each was checked, read from the checks the run recorded on
// its pages. A check that could not run on a delivered file as it stands now (a game's play-test
// whose browser could not start) is on the card as not confirmed; one of an earlier version of the
// file says nothing of what was delivered. A code run's pipeline has sent its own card; a nested
// run's account is its parent's.
void close_run_check_records(const OperatorServices& services, OperatorRuns& runs, RunContext& ctx,
                             const OperatorResult& result) {
  verify::SiteFinalizeStore* store = finalize_store(services);
  const uint64_t task = verify::site_finalize_task_key(ctx.run_id);
  if (ctx.depth == 0 && !ctx.run_card_sent.exchange(true)) {
    const std::vector<verify::SiteFinalizeRecord> records =
        store ? unran_checks_of_delivered_files(store->records_for_task(task), result.files_changed)
              : std::vector<verify::SiteFinalizeRecord>{};
    const std::optional<json> report = runs.final_reports.get(ctx.account_id, result.summary);
    if (std::optional<json> card = run_card_event(result.status, result.files_changed, report, records))
      emit_operator_event(ctx.events.get(), std::move(*card));
  }
  if (store) store->drop_task(task);
}

// A nested run of its parent's own session (a file of a per-file build) works inside the parent's
// run: the session stays the parent's, so a cancel of it reaches the parent, which cancels every
// nested run below it; only the parent closes the session's row and keeps its resume checkpoint.
bool inside_parent_session(const OperatorRunRequest& request, const RunContext& ctx) {
  return request.parent_run && owning_run(*request.parent_run).session_key == ctx.session_key;
}

// The entry's fan-out: the worker slot count and the pieces the decision accepted (none: one job).
struct FanOutPlan {
  uint32_t slots = 1;
  std::vector<FanOutChild> children;
};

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

// The run's durable checkpoint: claimed for its session and saved as planning, cleared when the
// run closes. What a run of this task left (the node stopped before the run closed) is read before
// anything writes the row.
void claim_resume_checkpoint(server::AppState& state, RunContext& ctx, const OperatorRunRequest& request,
                             RunClosing& closing) {
  if (!state.database) return;
  const std::string resume_key = operator_resume_key(ctx.account_id, ctx.core_request);
  const std::string session = trimmed(request.session_id).value_or("");
  // What a run of this task left (the node stopped before the run closed) is read before
  // anything writes the row, so the run's work sees it as it was, status included; a state
  // worth resuming keeps its phase, findings, plan and notes in the row, a cancelled one never.
  ctx.prior_resume_state = load_prior_resume_state(*state.database, resume_key);
  const PriorResumeState* saved =
      ctx.prior_resume_state && prior_state_worth_resuming(*ctx.prior_resume_state) ? &*ctx.prior_resume_state
                                                                                    : nullptr;
  db::claim_operator_resume_state(*state.database, resume_key, session);
  db::ResumeCheckpoint checkpoint{.task_hash = resume_key,
                                  .session_id = session,
                                  // Stored: a key the request carries is kept masked.
                                  .task = redact::mask_secrets_in_text(ctx.core_request),
                                  .phase = !saved                 ? "plan"
                                           : saved->phase.empty() ? "research"
                                                                  : saved->phase,
                                  .findings = saved ? saved->findings : "",
                                  .plan = saved ? saved->plan : "",
                                  .notes = saved ? saved->notes : "",
                                  .status = "active"};
  if (ctx.conversation_id >= 1) checkpoint.conversation_id = ctx.conversation_id;
  if (auto saved = db::save_operator_resume_state(*state.database, checkpoint); !saved)
    log::err("[Operator] " + saved.error().message);
  closing.set_resume_key(resume_key);
}

// The run's notes file, kept per account and task: its folder made and pruned, its path known to
// the run's records and its closing, what an earlier run of the task noted told, the goal noted.
fs::path open_run_notes(OperatorRuns& runs, const OperatorServices& services, const RunContext& ctx,
                        const std::string& hash, RunClosing& closing) {
  runs.evidence.admit(ctx.run_id);
  const fs::path notes = run_notes_path(services.data_dir, ctx.account_id, hash);
  {
    std::error_code ec;
    fs::create_directories(notes.parent_path(), ec);
    prune_run_notes_folder(notes.parent_path(), notes);
  }
  {
    std::lock_guard lock(runs.mutex);
    if (runs.notes_paths.size() > OperatorRuns::kCap) runs.notes_paths.clear();
    runs.notes_paths[ctx.run_id] = notes;
  }
  closing.set_notes(notes);
  const RunNotesDigest earlier = read_run_notes_summary(notes);
  if (notes_resumable(earlier))
    log::out(fmt::format(
        "[Operator] resuming from working notes on disk ({} fact(s), {} planned, {} done, {} blocked): {}",
        earlier.facts, earlier.plan.size(), earlier.done.size(), earlier.blocked.size(), notes.string()));
  append_run_note(notes, "goal", redact_for_record(ctx.core_request));
  return notes;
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

boost::asio::awaitable<BuildLane> open_build_lane(server::AppState& state, const OperatorServices& services,
                                                  const RunContext& ctx, const OperatorRunRequest& request) {
  BuildLane lane{.model = run_model(state, services, ctx, request), .port = request.llama_port};
  if (services.models && !text::trim(lane.model).empty()) {
    auto resolving = services.models->resolve_model_port(state, lane.model, request.llama_port);
    Result<uint16_t> resolved = co_await std::move(resolving);
    if (resolved) lane.port = *resolved;
  }
  const Env& run_env = services.environment();
  auto remote = [&state, &run_env, model = lane.model] {
    return served_by_remote_provider(state, run_env, model);
  };
  auto reading = server::run_blocking_work(state, std::move(remote));
  const bool remote_model = co_await std::move(reading);
  if (!remote_model) {
    auto checking = check_model_lane(state, lane.port, lane.model);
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

boost::asio::awaitable<RequestedFiles> measure_requested_files(server::AppState& state, const RunContext& ctx,
                                                               const Env& run_env) {
  RequestedFiles requested{.names = requested_output_names(ctx.core_request, ctx.request_read())};
  const std::vector<std::string> requested_paths =
      requested_paths_on_disk(requested.names, ctx.project_folder, run_env.get("HOME").value_or(""));
  auto measuring = [&requested_paths] { return measure_existing_files(requested_paths); };
  auto measured = server::run_blocking_work(state, std::move(measuring));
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
boost::asio::awaitable<void> add_deliverable_caveat_off_loop(server::AppState& state, const RunContext& ctx,
                                                             OperatorResult& result) {
  const ArtifactCheck check = &check_artifact_against_request;
  const std::string core = ctx.core_request;
  auto look = [&result, &core, &check] {
    add_deliverable_caveat(result, core, check);
    return true;
  };
  auto looking = server::run_blocking_work(state, look);
  (void)co_await std::move(looking);
}

// What the build leaves behind it: its closing card read from its check records, which go with
// the run, its lesson, its skill review, its code-task ledger line and the persona's line of what
// it made; a status the closing steps changed re-emits the terminal.
void record_build_end(server::AppState& state, const OperatorServices& services, OperatorRuns& runs,
                      const std::shared_ptr<RunContext>& ctx, const OperatorResult& result,
                      std::chrono::steady_clock::time_point started,
                      const boost::asio::any_io_executor& executor, const std::string& before_status,
                      const std::string& before_summary) {
  close_run_check_records(services, runs, *ctx, result);
  record_run_lesson(state, *ctx, result, started);
  start_skill_review(state, ctx, result, executor);
  record_code_task_ledger(state, *ctx, result);
  // The operator's persona lies in the data folder: the line of what this run made and how it ended.
  if (!services.data_dir.empty())
    update_operator_persona(services.data_dir, ctx->request_read().makes, result.status);
  if (result.status != before_status || (result.summary != before_summary && result.status != "done"))
    log::out(
        fmt::format("[Operator] terminal-order correction: {} -> {} (re-emitting authoritative terminal)",
                    before_status, result.status));
}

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

  auto opening = open_build_lane(state, *services, *ctx, request);
  const BuildLane lane = co_await std::move(opening);
  if (lane.dead) co_return lane_down_result(*ctx, *lane.dead);
  const std::string& model = lane.model;
  const uint16_t port = lane.port;
  const Env& run_env = services->environment();

  request.llama_port = port;
  // A nested run of its parent's session is resumed as part of its parent, never on its own.
  if (!inside_parent_session(request, *ctx)) claim_resume_checkpoint(state, *ctx, request, closing);
  auto measuring = measure_requested_files(state, *ctx, run_env);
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
    auto looking = add_deliverable_caveat_off_loop(state, *ctx, result);
    co_await std::move(looking);
  }
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  record_build_end(state, *services, runs, ctx, result, started, executor, before_status, before_summary);
  co_return result;
}

}  // namespace

std::optional<std::string> probe_model_lane(server::AppState& state, uint16_t port,
                                            const std::string& model) {
  if (!state.http_client) return fmt::format("nothing is listening on the model lane port {}", port);
  const json body = lanes::engine_chat_body(
      {.model = model, .messages = json::array({{{"role", "user"}, {"content", "ok"}}}), .stream = false, .max_tokens = 1});
  const lanes::LaneApiKeys* keys = state.lanes ? &state.lanes->api_keys : nullptr;
  HttpRequest probe =
      lanes::engine_chat_request(lanes::EngineDialect::openai, fmt::format("http://127.0.0.1:{}", port), keys,
                                 port, dump_json(body), std::chrono::seconds(45));
  probe.connect_timeout = std::chrono::seconds(45);
  const Clock& clock = state.http_client->clock();
  const auto sent = clock.steady_now();
  auto answer = state.http_client->fetch(std::move(probe));
  if (!answer) {
    if (answer.error().is_timeout())
      return fmt::format("the model lane on port {} did not answer a one-token test generation within 45s",
                         port);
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

boost::asio::awaitable<OperatorResult> run_operator(server::AppState& state, std::shared_ptr<RunContext> ctx,
                                                    OperatorRunRequest request) {
  std::shared_ptr<OperatorServices> services = operator_services(state);
  Run run{.ctx = std::move(ctx), .input = std::move(request)};
  std::optional<OperatorResult> ended = co_await startup_route(state, *services, run);
  if (ended) co_return std::move(*ended);
  // A command that only changes the app itself is applied by its windows, without a model.
  std::optional<OperatorResult> app_control = co_await app_control_route(state, run);
  if (app_control) co_return std::move(*app_control);
  std::optional<OperatorResult> answered = co_await early_read_routes(state, *services, run);
  if (answered) co_return std::move(*answered);
  std::optional<OperatorResult> dispatched = co_await dispatch_route(state, run);
  if (dispatched) co_return std::move(*dispatched);
  std::optional<OperatorResult> trivial = co_await trivial_page_route(state, *services, run);
  if (trivial) co_return std::move(*trivial);
  std::optional<OperatorResult> prepared = co_await workspace_route(state, *services, run);
  if (prepared) co_return std::move(*prepared);
  rebase_named_outputs(run);
  std::optional<OperatorResult> studio = co_await studio_route(state, *services, run);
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
  std::optional<OperatorResult> read = co_await read_shortcut_route(state, *services, run);
  if (read) co_return std::move(*read);
  // Opening an installed application by name, or a web search whose top link is handed back.
  std::optional<OperatorResult> second = co_await second_stage_routes(state, *services, run);
  if (second) co_return std::move(*second);
  std::optional<OperatorResult> project = co_await multi_file_route(state, *services, run);
  if (project) {
    if (run.build.route_label.empty()) run.build.route_label = "multi_node_direct";
    auto closing = close_build_result(state, *services, run, std::move(*project));
    co_return co_await std::move(closing);
  }
  // A self-improvement import asks which skill when that is unclear, and an import into the node's
  // own source (or its frontend-design skill) is written and checked without a model.
  std::optional<OperatorResult> railed = co_await self_improvement_rails(state, *services, run);
  if (railed) co_return std::move(*railed);
  // A message that needs no tool work and names nothing is answered by one model reply.
  std::optional<OperatorResult> replied = co_await simple_reply_route(state, *services, run);
  if (replied) co_return std::move(*replied);
  // Small requests (a fix in one named file, one page) are answered by a direct generator.
  std::optional<FastPathEnd> fast = co_await fast_path_route(state, *services, run);
  if (fast) {
    run.build.route_label = fast->label;
    run.build.route_tools = std::move(fast->tools);
    auto closing = close_build_result(state, *services, run, std::move(fast->result));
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
    auto closing = close_build_result(state, *services, run, std::move(page->result));
    co_return co_await std::move(closing);
  }
  if (takes_code_pipeline(run.facts) || takes_standard_pipeline(state, *services, run))
    co_return co_await code_pipeline_route(state, *services, run);
  co_return co_await build_route(state, *services, run);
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
  std::string provider_key = provider_key_in(strip_operator_request_heading(request.request)).value_or("");
  if (!provider_key.empty())
    request.request = with_provider_key_taken_out(request.request, provider_key);
  else if (!request.parent_run)
    provider_key =
        operator_state(state)
            .held_provider_keys.claim_for(request.account_id, strip_operator_request_heading(request.request))
            .value_or("");
  std::shared_ptr<RunContext> ctx = request.parent_run
                                        ? child_context(request.parent_run)
                                        : make_run_context(request.account_id, request.request);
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
  ctx->core_request = strip_operator_request_heading(request.request);
  ctx->conversation_id = request.conversation_id.value_or(0);
  ctx->model_override = trimmed(request.model_override).value_or("");
  ctx->gpu_preference = operator_gpu_preference(request.gpu_preference);
  if (!ctx->gpu_preference && request.parent_run) ctx->gpu_preference = request.parent_run->gpu_preference;
  ctx->operator_tab_id = request.operator_tab_id;
  ctx->events = request.events;
  const std::string session = trimmed(request.session_id).value_or("");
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
      return confine_account_run(ctx->account_id, ctx->run_id, ctx->core_request, env, services->data_dir,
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
  // A device that runs several operator workers at once may split the goal among them.
  FanOutPlan fan_out;
  {
    boost::asio::awaitable<uint32_t> counting = current_worker_slots(state);
    fan_out.slots = co_await std::move(counting);
  }
  if (fan_out.slots >= 2) {
    boost::asio::awaitable<std::vector<FanOutChild>> deciding =
        decide_fan_out(state, *services, ctx->core_request, request.llama_port);
    fan_out.children = co_await std::move(deciding);
  } else {
    log::out(fmt::format("[FanOut] not asked: the device holds {} operator lane(s) - running as one job",
                         fan_out.slots));
  }
  // A request about the folder on the person's screen is told which folders the file manager
  // shows, before anything reads the request.
  if (mentions_open_folder(ctx->core_request)) {
    auto probe = [&env = services->environment()] { return probe_open_folders(env); };
    auto probing = server::run_blocking_work(state, std::move(probe));
    if (const std::optional<std::string> note = co_await std::move(probing)) {
      log::out("[Operator] open-folder context: " + *note);
      // The note joins the request itself: every later reading of the run, from its pre-read to
      // its model's goal, sees the same text.
      const std::string added = "\n\n(" + *note + ")";
      request.request += added;
      ctx->request += added;
      ctx->core_request += added;
    }
  }
  {
    // An empty request is read as unknown without a lane call (the read logs why), and asks no
    // studio question.
    RequestRead read = co_await pre_read_request(state, *services, ctx->core_request, request.llama_port);
    ctx->set_request_read(std::move(read));
  }
  if (!text::trim(ctx->core_request).empty()) {
    // Whether the deliverable is a generated picture, clip, 3D object or 3D scene, which a studio
    // makes in place of a hand-built page.
    boost::asio::awaitable<std::optional<Studio>> deciding =
        decide_studio_route(state, *services, ctx->core_request, ctx->request_read(), request.llama_port);
    if (const std::optional<Studio> studio = co_await std::move(deciding))
      ctx->studio_route = static_cast<int>(*studio);
  }
  // Whether the run drives the computer, asked once here (or taken from the account's cache) so
  // that every later route reads the run's own verdict.
  {
    boost::asio::awaitable<void> deciding =
        decide_run_desktop_route(state, *services, *ctx, request.llama_port);
    co_await std::move(deciding);
  }
  boost::asio::awaitable<OperatorResult> building =
      run_build_task(state, ctx, std::move(request), closing, std::move(fan_out));
  OperatorResult result = co_await std::move(building);
  // The pages the run wrote are previewed before its terminal event, which the panel reads last.
  if (!result.files_changed.empty() && services->reports && !run_interrupt_requested(ctx.get())) {
    const Env& env = services->environment();
    auto show = [&services, &env, &result, &ctx, &state] {
      services->reports->preview_pages(env, result.files_changed, ctx->events.get(), ctx->cancel_token());
      // A previewed page is what the run produced, as shown: the run's record of it is refreshed
      // with the page as it is now (the evidence the final report and later checks read).
      for (const std::string& page : preview_page_paths(result.files_changed))
        if (const auto target = resolve_preview_target(page))
          record_file_handle(operator_runs(state).evidence, ctx->run_id, target->first,
                             current_run_notes_path(state, *ctx));
      return true;
    };
    auto showing = server::run_blocking_work(state, show);
    (void)co_await std::move(showing);
  }
  std::optional<json> report;
  if (services->reports) {
    // The report is stored and shown: a key the person typed appears in it masked.
    FinalReportAsk ask =
        result_report_ask(state, redact::mask_secrets_in_text(ctx->core_request), result, ctx->account_id);
    if (result.status != "done") ask.issue_lines.push_back(result.summary);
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
