#include "operator/entry/multi_file_route.h"

#include <algorithm>

#include "core/env_table.h"
#include "core/log.h"
#include "core/text.h"
#include "operator/builder/python_project/python_project.h"
#include "operator/entry/code_pipeline.h"
#include "operator/entry/interactive_route.h"
#include "operator/entry/operator_run.h"
#include "operator/entry/per_file_build.h"
#include "operator/model/operator_model_select.h"
#include "operator/pipeline_steps/worktree_isolation.h"
#include "operator/run/builder_decision.h"
#include "operator/run/dispatch.h"
#include "operator/run/operator_services.h"
#include "operator/run/route_tests.h"
#include "operator/text/request/shapes.h"
#include "operator/text/requested_files.h"
#include "skills/skill_files.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMinFiles = 2;
constexpr size_t kMaxFiles = 30;

bool holds_build_verb(std::string_view lower) {
  for (std::string_view verb : {"create ", "write ", "make ", "build ", "generate ", "add "})
    if (lower.find(verb) != std::string_view::npos) return true;
  return false;
}

bool ends_with_py(const std::string& path) { return text::ascii_lower(path).ends_with(".py"); }

}  // namespace

bool sequential_multifile_enabled(const Env& env) {
  return env::on(env, "SIVO_OPERATOR_SEQUENTIAL_MULTIFILE");
}

MultiFileDecision decide_multi_file_route(std::string_view core_request, const RequestRead& read,
                                          const fs::path& build_dir, std::string_view home, const Env& env,
                                          std::optional<bool> desktop_verdict) {
  MultiFileDecision decision;
  if (!sequential_multifile_enabled(env)) return decision;
  const std::string lower = text::ascii_lower(core_request);
  if (!holds_build_verb(lower)) return decision;
  std::vector<std::string> files;
  const std::optional<std::vector<std::string>> listed =
      explicit_project_file_list(core_request, build_dir, read);
  if (listed) {
    files = *listed;
  } else {
    for (const std::string& path :
         resolve_files_in_folder(placed_requested_files(core_request, home), build_dir)) {
      if (fs::path(path).filename().string().find('.') == std::string::npos) continue;
      if (requested_file_present(core_request, path, home)) continue;
      files.push_back(path);
    }
  }
  if (files.size() < kMinFiles || files.size() > kMaxFiles) return decision;
  if (text::trim(core_request).starts_with(kSingleFileMarker) ||
      desktop_route_decision(core_request, read, desktop_verdict) ||
      request_is_whole_project_build(core_request, read))
    return decision;
  const std::string n = std::to_string(files.size());
  if (listed && is_node_server_project(core_request, files)) {
    decision.route = MultiFileRoute::node;
    decision.label = "Building one coherent Node project with shared context (" + n + " files).";
  } else if (!std::ranges::all_of(files, ends_with_py)) {
    decision.route = MultiFileRoute::sequential;
    decision.label = "Building " + n + " files one at a time (fresh focused context per file).";
  } else {
    decision.route = MultiFileRoute::python;
    decision.label = "Building Python project file-by-file with shared context (" + n + " files).";
  }
  decision.files = std::move(files);
  return decision;
}

boost::asio::awaitable<std::optional<OperatorResult>> multi_file_route(server::AppState& state,
                                                                       const OperatorServices& services,
                                                                       Run& run) {
  // A code task the code pipeline takes is changed in an isolated worktree of its repository; a
  // project route would write into the checkout itself. A request that names Python files is a
  // code task by its extensions; outside any repository there is no checkout to protect, and a
  // named Python project there is this route's.
  if (takes_code_pipeline(run.facts) &&
      (!run.facts.multi_python_outputs || pipeline_steps::resolve_git_root(run.build.build_dir).has_value()))
    co_return std::nullopt;
  const Env& env = services.environment();
  const bool interactive = run_takes_interactive_build(run, env);
  if (interactive && !model_is_small_by_name(run.frame.model)) co_return std::nullopt;
  MultiFileDecision decision =
      decide_multi_file_route(run.frame.core_request, run.ctx->request_read(), run.build.build_dir,
                              env.get("HOME").value_or(""), env, run.ctx->desktop_route);
  if (decision.route == MultiFileRoute::none) co_return std::nullopt;
  // An interactive page of several files is one build for a model that holds them all at once; a
  // small model, given only its page's kit, wrote the page and never its script, so it makes the
  // files one at a time, each run shown the files made before it.
  if (interactive && decision.route != MultiFileRoute::sequential) co_return std::nullopt;
  if (decision.route == MultiFileRoute::python) {
    emit_operator_event(run.ctx->events.get(), {{"type", "op_thinking"}, {"label", decision.label}});
    run.build.route_label = "multi_py_direct";
    builder::python_project::PythonProjectRun request{
        .run = run.ctx,
        .core_request = run.frame.core_request,
        .files = std::move(decision.files),
        .todo = run.frame.todo,
        .model = run.frame.model,
        .server_port = run.frame.server_port,
        .skills_dir = skills::learned_skills_dir(env).value_or(std::filesystem::path())};
    auto building =
        builder::python_project::generate_python_project_files(operator_services(state), std::move(request));
    builder::python_project::PythonRouteResult built = co_await std::move(building);
    run.build.issues = std::move(built.notes);
    run.build.remember_outcome = built.result.status != "error";
    co_return std::move(built.result);
  }
  // The files one at a time, each by a nested run of its own (a node without the operator entry
  // cannot start one, and the general build takes the request).
  if (decision.route == MultiFileRoute::sequential && services.starter) {
    emit_operator_event(run.ctx->events.get(), {{"type", "op_thinking"}, {"label", decision.label}});
    run.build.route_label = "multi_file_sequential";
    auto building = build_files_one_at_a_time(state, services, run, std::move(decision.files));
    OperatorResult result = co_await std::move(building);
    // A build that did not finish keeps its reasons for the reply, and is not remembered as a
    // pattern to repeat.
    if (result.status != "done") run.build.issues.push_back(result.summary);
    co_return result;
  }
  if (decision.route != MultiFileRoute::node || !offers_route(services.routes, NodeRoute::node_project)) {
    log::out("[Operator] multi-file project of " + std::to_string(decision.files.size()) +
             " file(s) has no direct builder in this node; the general build takes it");
    co_return std::nullopt;
  }
  emit_operator_event(run.ctx->events.get(), {{"type", "op_thinking"}, {"label", decision.label}});
  NodeProjectRequest request{.run = run.ctx,
                             .core_request = run.frame.core_request,
                             .files = std::move(decision.files),
                             .todo = run.frame.todo,
                             .build_dir = run.build.build_dir,
                             .model = run.frame.model,
                             .model_port = run.frame.model_port};
  auto building = services.routes->build_node_project(std::move(request));
  OperatorResult result = co_await std::move(building);
  // A project that did not reach a verified state keeps why for the reply and the lesson.
  if (result.status != "done") run.build.issues.push_back(result.summary);
  co_return result;
}

}  // namespace sivo::operator_
