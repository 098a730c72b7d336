#include "operator/build/artifact_build.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "core/confined_path.h"
#include "core/log.h"
#include "core/private_temp.h"
#include "core/process.h"
#include "core/text.h"
#include "core/time.h"
#include "core/world_sense.h"
#include "db/memory/memory_entries.h"
#include "db/memory/memory_search.h"
#include "db/stores/incidents.h"
#include "db/stores/operator_events.h"
#include "db/stores/operator_resume_states.h"
#include "lanes/lane_probes.h"
#include "lanes/lane_runtime_state.h"
#include "operator/branches/python_checks.h"
#include "operator/build/agentic_review_lane.h"
#include "operator/build/browser_verifier.h"
#include "operator/build/convergence_gates.h"
#include "operator/build/kernel_ports.h"
#include "operator/build/node_project_build.h"
#include "operator/build/page_build_loop.h"
#include "operator/build/play_reuse.h"
#include "operator/build/ship_gate_ports.h"
#include "operator/build/site_image_source.h"
#include "operator/build/steer_queue_store.h"
#include "operator/build/undo_snapshot.h"
#include "operator/build/verified_2d_pass.h"
#include "operator/build/vision_review.h"
#include "operator/build/walkthrough_gates.h"
#include "operator/checks/auto_checks.h"
#include "operator/checks/backend_verify.h"
#include "operator/checks/tool_checks.h"
#include "operator/execute/node_long_run.h"
#include "operator/gates/git_checkpoint.h"
#include "operator/gates/kernel_prompt_blocks.h"
#include "operator/gates/page_check_reuse.h"
#include "operator/gates/ship_gate_restore.h"
#include "operator/kernel/file_change.h"
#include "operator/model/app_tool_services.h"
#include "operator/model/operator_bearer.h"
#include "operator/model/operator_model_select.h"
#include "operator/model/operator_state.h"
#include "operator/run/builder_decision.h"
#include "operator/run/dispatch.h"
#include "operator/run/learning_store.h"
#include "operator/run/pre_read.h"
#include "operator/run/request_text.h"
#include "operator/run/route_tests.h"
#include "operator/run/run_doors.h"
#include "operator/run/run_notes.h"
#include "operator/run/starter_breakdown.h"
#include "operator/run/task_hash.h"
#include "operator/text/small_text.h"
#include "operator/verify/browser_probe.h"
#include "operator/verify/gameplay_verifier.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::operator_::build {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool is_page_name(const fs::path& p) {
  const std::string ext = text::ascii_lower(p.extension().string());
  return ext == ".html" || ext == ".htm";
}

}  // namespace

bool mentions_combat(std::string_view text) {
  const std::string lower = text::ascii_lower(text);
  for (std::string_view word : {"fighter", "fighting", "arena", "combat", "battle", "attack", "enemy",
                                "opponent", "health", "shooter"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

WebRepairPorts run_page_ports(server::AppState& state, const std::shared_ptr<OperatorServices>& services,
                              const WebChecks& checks, const std::shared_ptr<RunContext>& run,
                              std::string request_text) {
  WebRepairPorts web;
  web.clock = state.auth.clock;
  if (checks.render)
    web.render = [checks, run, request_text = std::move(request_text)](fs::path page, bool expect_canvas,
                                                                       bool gate) {
      return checks.render(std::move(page), expect_canvas, gate, request_text, run->run_id,
                           run->cancel_token());
    };
  if (checks.gameplay)
    web.gameplay = [checks, run](fs::path page) {
      return checks.gameplay(std::move(page), run->cancel_token());
    };
  if (checks.behavior)
    web.behavior = [checks, run](fs::path page, bool is_game) {
      return checks.behavior(std::move(page), is_game, run->cancel_token());
    };
  web.call_model = [&state, services, run](json body) {
    return services->call_model(state, run, std::move(body));
  };
  web.emit = [run](json event) {
    if (run->events) run->events->emit(std::move(event));
  };
  web.cancel = run->cancel_token();
  web.env = services->env;
  return web;
}

std::string resolve_operator_model(server::AppState& state, const RunContext& run) {
  std::shared_ptr<OperatorServices> services = operator_services(state);
  std::string model = services->select_model ? services->select_model(state, run) : std::string();
  if (text::trim(model).empty() && state.database)
    model = resolve_support_model_setting(*state.database, nullptr);
  return std::string(text::trim(model));
}

RequestRead page_build_read(RequestRead read, bool is_game) {
  if (read.makes.empty()) read.makes = is_game ? "game" : "web_page";
  return read;
}

bool page_build_expects_canvas(const RequestRead& read, bool is_game) {
  return wants_real_time_3d_artifact(page_build_read(read, is_game));
}

fs::path artifact_target_path(const BuildArtifactRequest& request) {
  return interactive_target_path(request.named_outputs, request.build_dir);
}

boost::asio::awaitable<kernel::KernelOutcome> run_kernel_build(kernel::KernelPorts& ports,
                                                               kernel::KernelRequest request,
                                                               std::optional<fs::path> ship_gate) {
  std::optional<std::string> before;
  if (ship_gate) before = read_file(*ship_gate);
  const std::shared_ptr<RunContext> run = request.run;
  kernel::KernelOutcome outcome = co_await kernel::run_agent_kernel(ports, std::move(request));
  if (ship_gate) {
    const std::optional<std::string> after = read_file(*ship_gate);
    if (gates::restore_ship_gate_integrity(*ship_gate, before)) {
      kernel::emit_file_change_event(run ? run->events.get() : nullptr, ship_gate->string(),
                                     after.value_or(""), *before);
      if (outcome.status == "done") outcome.status = "partial";
    }
  }
  co_return outcome;
}

OperatorResult kernel_result(const kernel::KernelOutcome& outcome) {
  OperatorResult result;
  result.summary = outcome.text;
  result.files_changed = outcome.touched_files;
  result.iterations = outcome.turns;
  result.status = outcome.status == "error" || outcome.status.empty() ? std::string("error") : outcome.status;
  return result;
}

namespace {

// The page build loop's ports: the browser checks on the run's cancel, the run's model call and
// its panel, the undo snapshot the kernel's ports take; none without a render and a gameplay
// check.
WebRepairPorts page_loop_ports(server::AppState& state, const std::shared_ptr<OperatorServices>& services,
                               const WebChecks& checks, const std::shared_ptr<RunContext>& run,
                               const BuildArtifactRequest& request, const kernel::KernelPorts& ports) {
  WebRepairPorts web;
  if (!checks.render || !checks.gameplay) return web;
  web = run_page_ports(state, services, checks, run,
                       request.core_request.empty() ? request.task : request.core_request);
  if (checks.walk)
    web.walk = [checks, run](fs::path page) { return checks.walk(std::move(page), run->cancel_token()); };
  web.review_screenshot = checks.review_screenshot;
  web.compare_screenshots = checks.compare_screenshots;
  if (visual_quality_judge_enabled(services->env ? *services->env : ProcessEnv::instance()))
    web.judge_visual_quality = checks.judge_visual_quality;
  if (checks.richness)
    web.richness = [checks, run](fs::path page) {
      return checks.richness(std::move(page), run->cancel_token());
    };
  web.take_undo_snapshot = ports.take_undo_snapshot;
  web.written_files = &run->written_files;
  return web;
}

// The page build of the request: its page, its model, and what the run's read and start say of it.
PageBuildRequest page_build_request(server::AppState& state,
                                    const std::shared_ptr<OperatorServices>& services,
                                    const std::shared_ptr<RunContext>& run,
                                    const BuildArtifactRequest& request, const std::string& model,
                                    const std::optional<fs::path>& target) {
  const RequestRead read = run->request_read();
  PageBuildRequest page_request{
      .task = request.task,
      .model = model,
      .target = target.value_or(request.build_dir / "index.html"),
      .is_game = page_request_is_game(request.task, read.makes),
      .expect_canvas = page_build_expects_canvas(read, page_request_is_game(request.task, read.makes)),
      .budget = walkthrough_build_budget(services->env ? *services->env : ProcessEnv::instance()),
      .walk_repair_limit = walkthrough_repair_limit(services->env ? *services->env : ProcessEnv::instance())};
  page_request.verified_2d =
      verified_2d_primitives_enabled(services->env ? *services->env : ProcessEnv::instance(), read);
  page_request.game_3d = page_request.is_game && wants_real_time_3d_game(read);
  page_request.interactive_app =
      read.interactive == Tristate::yes && (read.makes == "web_page" || read.makes == "game");
  page_request.behavior_gate =
      request_needs_behavior_gate(request.core_request.empty() ? request.task : request.core_request, read,
                                  request.edits_existing_output);
  page_request.needs_pictures = read.needs_generated_pictures == Tristate::yes;
  page_request.pictures_ruled_out = read.needs_generated_pictures == Tristate::no;
  page_request.makes_page_or_game = read.makes == "web_page" || read.makes == "game";
  page_request.deliverable_without_clean_loop = deliverable_without_clean_loop(
      services->env ? *services->env : ProcessEnv::instance(),
      request.core_request.empty() ? request.task : request.core_request, read);
  {
    // What the run recorded of its request at its start: the read's answers, the things that
    // each need their own picture and the features it announced.
    const std::string core = request.core_request.empty() ? request.task : request.core_request;
    verify::CompletionFacts& facts = page_request.completion;
    facts.whole_project = read.how_much == "whole_project";
    facts.real_time_3d = read.real_time_3d == Tristate::yes;
    facts.interactive = read.interactive == Tristate::yes;
    facts.keeps_moving = read.keeps_moving_on_its_own == Tristate::yes;
    facts.picture_subjects = lookup_picture_subjects(state, core);
    if (std::optional<StarterLists> lists =
            operator_runs(state).starter.get(run->account_id, starter_request_key(core)))
      facts.expected_features = std::move(lists->expected_features);
  }
  return page_request;
}

OperatorResult page_result(const PageBuildOutcome& page, uint32_t turns) {
  OperatorResult result;
  result.status = page.status;
  result.summary = page.summary;
  result.files_changed = page.touched_files;
  result.iterations = turns;
  return result;
}

}  // namespace

BrowserChecks installed_browser_checks(const OperatorServices& services) {
  return services.browser_checks ? *services.browser_checks : BrowserChecks{};
}

// The build of one deliverable: refused when it cannot run, else the page built step by step, or
// the kernel on it, a game the kernel finished then finished by the page build loop.
boost::asio::awaitable<BuildArtifactOutcome> build_artifact(server::AppState& state,
                                                            BuildArtifactRequest request) {
  std::shared_ptr<OperatorServices> services = operator_services(state);
  if (!request.run) co_return BuildArtifactOutcome{.cannot_run = "the build has no run"};
  if (request.run->is_cancelled())
    co_return BuildArtifactOutcome{.cannot_run = std::string(kernel::kBuildCancelled)};
  std::string model(text::trim(request.model));
  if (model.empty()) model = resolve_operator_model(state, *request.run);
  if (model.empty())
    co_return BuildArtifactOutcome{
        .cannot_run =
            "No Operator model is configured right now. Open Models: "
            "dashboard.html?tab=models or Agents: dashboard.html?tab=agents to choose a "
            "healthy model."};
  if (!services->call_model || !services->execute_tool)
    co_return BuildArtifactOutcome{.cannot_run =
                                       "the operator's model call and tool executor are not installed"};
  // A kernel route locks the kernel to its own output, a page or not; a page build to its page.
  const std::optional<fs::path> target =
      request.kernel_route ? request.kernel_output : std::optional<fs::path>(artifact_target_path(request));
  if (!request.kernel_route && !is_page_name(*target))
    co_return BuildArtifactOutcome{.cannot_run =
                                       "fresh full-file artifact authoring supports HTML files only"};
  const bool page_target = target && is_page_name(*target);

  const std::shared_ptr<RunContext> run = request.run;
  BrowserChecks browser = installed_browser_checks(*services);
  const KernelPortsInputs in{.state = state,
                             .services = services,
                             .run = run,
                             .request = request,
                             .model = model,
                             .page_check = browser.page_check,
                             .checks = with_gameplay_records(std::move(browser.web), run)};
  const WebChecks& checks = in.checks;
  kernel::KernelPorts ports = node_kernel_ports(in);
  WebRepairPorts web = page_loop_ports(state, services, checks, run, request, ports);
  PageBuildRequest page_request = page_build_request(state, services, run, request, model, target);
  // Step by step when the run chose it for its page, else when the clean build loop is off.
  const bool step_by_step =
      request.full_file_build
          ? !*request.full_file_build
          : !clean_build_loop_flag(services->env ? *services->env : ProcessEnv::instance());
  if (page_target && !request.kernel_route && web.render && step_by_step) {
    PageBuildOutcome page = co_await run_walkthrough_build(web, page_request);
    co_return BuildArtifactOutcome{.result = page_result(page, page.steps_total)};
  }
  kernel::KernelRequest kernel_request{.run = run,
                                       .raw_goal = request.task,
                                       .model = model,
                                       .primary_artifact = target,
                                       .model_port = request.model_port,
                                       .app_port = request.server_port};
  // A game page that the kernel finishes is then finished by the page build loop (its repairs
  // and its exit gate); the ship gate's browser checks at completion are for every other
  // deliverable. A game keeps the last play-test of the ship once no attempt is left.
  const bool finished_by_page_loop = page_target && web.render && page_request.is_game;
  ports.ship_checks = node_ship_gate_ports(checks, run);
  ports.game_played_after = finished_by_page_loop;
  if (finished_by_page_loop) {
    ports.ship_checks.behaviour = nullptr;
    ports.ship_checks.look = nullptr;
  }
  kernel::KernelOutcome outcome = co_await run_kernel_build(ports, std::move(kernel_request), target);
  if (finished_by_page_loop && outcome.status == "done") {
    PageBuildOutcome page = co_await finish_page_build(web, page_request, outcome.text, outcome.repairs);
    for (const auto& f : outcome.touched_files)
      if (std::find(page.touched_files.begin(), page.touched_files.end(), f) == page.touched_files.end())
        page.touched_files.push_back(f);
    co_return BuildArtifactOutcome{.result = page_result(page, outcome.turns)};
  }
  co_return BuildArtifactOutcome{.result = kernel_result(outcome)};
}

}  // namespace sivo::operator_::build
