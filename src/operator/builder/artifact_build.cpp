#include "operator/builder/artifact_build.h"

#include <fmt/format.h>

#include <functional>
#include <fstream>
#include <sstream>

#include "core/confined_path.h"
#include "core/log.h"
#include "core/private_temp.h"
#include "core/process.h"
#include "core/text.h"
#include "core/time.h"
#include "core/whole_file.h"
#include "core/world_sense.h"
#include "db/memory/memory_entries.h"
#include "db/memory/memory_search.h"
#include "db/stores/incidents.h"
#include "db/stores/operator_events.h"
#include "db/stores/operator_resume_states.h"
#include "lanes/lane_probes.h"
#include "lanes/lane_runtime_state.h"
#include "operator/builder/agentic_review_lane.h"
#include "operator/builder/browser_verifier.h"
#include "operator/builder/convergence_gates.h"
#include "operator/builder/model_build.h"
#include "operator/builder/node_kernel_ports.h"
#include "operator/builder/node_project_build.h"
#include "operator/builder/node_web_repair_ports.h"
#include "operator/builder/full_file_loop.h"
#include "operator/builder/changed_files.h"
#include "operator/builder/page_assets.h"
#include "operator/builder/page_build_loop.h"
#include "operator/builder/page_fallbacks.h"
#include "operator/builder/play_reuse.h"
#include "operator/builder/ship_gate_ports.h"
#include "operator/builder/site_image_source.h"
#include "operator/builder/studio_seed.h"
#include "operator/builder/steer_queue_store.h"
#include "operator/builder/undo_snapshot.h"
#include "operator/builder/verified_2d_pass.h"
#include "operator/builder/vision_review.h"
#include "operator/builder/walkthrough_gates.h"
#include "operator/code_checks/auto_checks.h"
#include "operator/run/interactive_outcome.h"
#include "operator/verify/browser_probe.h"
#include "operator/verify/three_cdn.h"
#include "operator/code_checks/backend_verify.h"
#include "operator/code_checks/tool_checks.h"
#include "operator/execute/node_long_run.h"
#include "operator/kernel/file_change.h"
#include "operator/model/app_tool_services.h"
#include "operator/model/operator_bearer.h"
#include "operator/model/operator_model_select.h"
#include "operator/model/operator_state.h"
#include "operator/pipeline_steps/python_checks.h"
#include "operator/run/builder_decision.h"
#include "operator/run/dispatch.h"
#include "operator/run/learning_store.h"
#include "operator/run/pre_read.h"
#include "operator/run/route_tests.h"
#include "operator/run/build_folder_scope.h"
#include "operator/run/run_context.h"
#include "operator/run/run_doors.h"
#include "operator/run/run_notes.h"
#include "operator/run/starter_breakdown.h"
#include "operator/run/task_hash.h"
#include "operator/run_gates/git_checkpoint.h"
#include "operator/run_gates/kernel_prompt_blocks.h"
#include "operator/run_gates/page_check_reuse.h"
#include "operator/run_gates/ship_gate_restore.h"
#include "operator/text/path_forms.h"
#include "operator/text/request/aims.h"
#include "operator/text/small_text.h"
#include "operator/verify/browser_probe.h"
#include "operator/verify/gameplay_verifier.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::operator_::builder {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view kNoSuchCheck = "this node has no such browser check";

// The checks of `inner` as they are, but for the gameplay verifier, whose record of a page it
// played goes out on the run's events after the play.
class RunGameplayRecords final : public BrowserChecks {
 public:
  RunGameplayRecords(SharedBrowserChecks inner, std::shared_ptr<RunContext> run)
      : inner_(std::move(inner)), run_(std::move(run)) {}

  bool has(WebCheck check) const override { return inner_->has(check); }
  boost::asio::awaitable<kernel::PageCheckVerdict> page_check(fs::path page, std::string request,
                                                              std::string run_id) const override {
    return inner_->page_check(std::move(page), std::move(request), std::move(run_id));
  }
  boost::asio::awaitable<CheckResult> render(fs::path page, bool expect_canvas, bool request_gate,
                                             std::string request, std::string run_id,
                                             std::shared_ptr<CancelToken> cancel) const override {
    return inner_->render(std::move(page), expect_canvas, request_gate, std::move(request), std::move(run_id),
                          std::move(cancel));
  }
  boost::asio::awaitable<CheckResult> gameplay(fs::path page,
                                               std::shared_ptr<CancelToken> cancel) const override {
    auto playing = inner_->gameplay(page, std::move(cancel));
    CheckResult result = co_await std::move(playing);
    if (auto played = inner_->gameplay_record(page); played && run_->events)
      run_->events->emit(verify::gameplay_record_event(*played));
    co_return result;
  }
  boost::asio::awaitable<CheckResult> behavior(fs::path page, bool is_game,
                                               std::shared_ptr<CancelToken> cancel) const override {
    return inner_->behavior(std::move(page), is_game, std::move(cancel));
  }
  boost::asio::awaitable<std::optional<std::string>> behavior_probe(
      fs::path page, std::shared_ptr<CancelToken> cancel) const override {
    return inner_->behavior_probe(std::move(page), std::move(cancel));
  }
  boost::asio::awaitable<WalkResult> walk(fs::path page, std::shared_ptr<CancelToken> cancel) const override {
    return inner_->walk(std::move(page), std::move(cancel));
  }
  std::optional<json> gameplay_record(fs::path page) const override {
    return inner_->gameplay_record(std::move(page));
  }
  void record_finalize(std::string run_id, std::string_view kind, fs::path page, bool ran) const override {
    inner_->record_finalize(std::move(run_id), kind, std::move(page), ran);
  }
  boost::asio::awaitable<kernel::ShipPageLook> look(fs::path page,
                                                    std::shared_ptr<CancelToken> cancel) const override {
    return inner_->look(std::move(page), std::move(cancel));
  }
  boost::asio::awaitable<std::optional<Richness>> richness(
      fs::path page, std::shared_ptr<CancelToken> cancel) const override {
    return inner_->richness(std::move(page), std::move(cancel));
  }
  boost::asio::awaitable<std::optional<char>> compare_screenshots(fs::path a, fs::path b,
                                                                  std::string request) const override {
    return inner_->compare_screenshots(std::move(a), std::move(b), std::move(request));
  }
  boost::asio::awaitable<std::vector<std::string>> judge_visual_quality(
      std::optional<fs::path> shot) const override {
    return inner_->judge_visual_quality(std::move(shot));
  }
  boost::asio::awaitable<std::optional<std::string>> review_screenshot(fs::path shot,
                                                                       std::string request) const override {
    return inner_->review_screenshot(std::move(shot), std::move(request));
  }
  verify::BrowserProbes* probes() const override { return inner_->probes(); }

 private:
  SharedBrowserChecks inner_;
  std::shared_ptr<RunContext> run_;
};

}  // namespace

bool BrowserChecks::has(WebCheck) const { return false; }

boost::asio::awaitable<kernel::PageCheckVerdict> BrowserChecks::page_check(fs::path, std::string,
                                                                           std::string) const {
  kernel::PageCheckVerdict none;
  none.reason = std::string(kNoSuchCheck);
  co_return none;
}

boost::asio::awaitable<CheckResult> BrowserChecks::render(fs::path, bool, bool, std::string, std::string,
                                                          std::shared_ptr<CancelToken>) const {
  co_return CheckResult::unjudged(std::string(kNoSuchCheck));
}

boost::asio::awaitable<CheckResult> BrowserChecks::gameplay(fs::path, std::shared_ptr<CancelToken>) const {
  co_return CheckResult::unjudged(std::string(kNoSuchCheck));
}

boost::asio::awaitable<CheckResult> BrowserChecks::behavior(fs::path, bool,
                                                            std::shared_ptr<CancelToken>) const {
  co_return CheckResult::unjudged(std::string(kNoSuchCheck));
}

boost::asio::awaitable<std::optional<std::string>> BrowserChecks::behavior_probe(
    fs::path, std::shared_ptr<CancelToken>) const {
  co_return std::nullopt;
}

boost::asio::awaitable<WalkResult> BrowserChecks::walk(fs::path, std::shared_ptr<CancelToken>) const {
  WalkResult none;
  none.check = CheckResult::unjudged(std::string(kNoSuchCheck));
  co_return none;
}

std::optional<json> BrowserChecks::gameplay_record(fs::path) const { return std::nullopt; }

void BrowserChecks::record_finalize(std::string, std::string_view, fs::path, bool) const {}

boost::asio::awaitable<kernel::ShipPageLook> BrowserChecks::look(fs::path,
                                                                 std::shared_ptr<CancelToken>) const {
  co_return kernel::ShipPageLook{.unavailable = std::string(kNoSuchCheck)};
}

boost::asio::awaitable<std::optional<Richness>> BrowserChecks::richness(fs::path,
                                                                        std::shared_ptr<CancelToken>) const {
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<char>> BrowserChecks::compare_screenshots(fs::path, fs::path,
                                                                               std::string) const {
  co_return std::nullopt;
}

boost::asio::awaitable<std::vector<std::string>> BrowserChecks::judge_visual_quality(
    std::optional<fs::path>) const {
  co_return std::vector<std::string>{};
}

boost::asio::awaitable<std::optional<std::string>> BrowserChecks::review_screenshot(fs::path,
                                                                                    std::string) const {
  co_return std::nullopt;
}

verify::BrowserProbes* BrowserChecks::probes() const { return nullptr; }

SharedBrowserChecks with_gameplay_records(SharedBrowserChecks inner, std::shared_ptr<RunContext> run) {
  if (!inner->has(WebCheck::gameplay) || !inner->has(WebCheck::gameplay_record)) return inner;
  return std::make_shared<const RunGameplayRecords>(std::move(inner), std::move(run));
}

bool mentions_combat(std::string_view text) {
  const std::string lower = text::ascii_lower(text);
  for (std::string_view word : {"fighter", "fighting", "arena", "combat", "battle", "attack", "enemy",
                                "opponent", "health", "shooter"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

std::string resolve_operator_model(const OperatorServices& services, const RunContext& run) {
  std::string model = services.models ? services.models->select_model(services.node, run) : std::string();
  if (text::trim(model).empty() && services.node.database())
    model = resolve_support_model_setting(*services.node.database(), nullptr);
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
  if (ship_gate) before = read_whole_file(*ship_gate);
  const std::shared_ptr<RunContext> run = request.run;
  kernel::KernelOutcome outcome = co_await kernel::run_agent_kernel(ports, std::move(request));
  if (ship_gate) {
    const std::optional<std::string> after = read_whole_file(*ship_gate);
    if (run_gates::restore_ship_gate_integrity(*ship_gate, before)) {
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
std::unique_ptr<WebRepairPorts> page_loop_ports(const std::shared_ptr<OperatorServices>& services,
                                                const SharedBrowserChecks& checks,
                                                const std::shared_ptr<RunContext>& run,
                                                const BuildArtifactRequest& request) {
  if (!checks->has(WebCheck::render) || !checks->has(WebCheck::gameplay)) return std::make_unique<WebRepairPorts>();
  return run_page_ports(
      services, checks, run, request.core_request.empty() ? request.task : request.core_request,
      PageRepairOffer{
          .page_loop_checks = true, .undo_server_port = request.server_port, .record_written_files = true});
}

// The page build of the request: its page, its model, and what the run's read and start say of it.
PageBuildRequest page_build_request(const std::shared_ptr<OperatorServices>& services,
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
      .budget = walkthrough_build_budget(services->environment()),
      .walk_repair_limit = walkthrough_repair_limit(services->environment())};
  page_request.verified_2d = verified_2d_primitives_enabled(services->environment(), read);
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
      services->environment(), request.core_request.empty() ? request.task : request.core_request, read);
  page_request.completion = run_completion_facts(
      *services->node.runs, *run, request.core_request.empty() ? request.task : request.core_request);
  return page_request;
}

}  // namespace

verify::CompletionFacts run_completion_facts(OperatorRuns& runs, const RunContext& run,
                                             std::string_view core_request) {
  const RequestRead read = run.request_read();
  verify::CompletionFacts facts;
  facts.whole_project = read.how_much == "whole_project";
  facts.real_time_3d = read.real_time_3d == Tristate::yes;
  facts.interactive = read.interactive == Tristate::yes;
  facts.keeps_moving = read.keeps_moving_on_its_own == Tristate::yes;
  facts.picture_subjects = lookup_picture_subjects(runs, core_request);
  if (std::optional<StarterLists> lists =
          runs.starter.get(run.account_id, starter_request_key(core_request)))
    facts.expected_features = std::move(lists->expected_features);
  return facts;
}

namespace {

// The page's local test on the node: the drive the kernel's test-first road runs (the model's
// verify.mjs in the run's sandbox).
class NodeLocalVerifier final : public LocalPageVerifier {
 public:
  using Drive = std::function<asio::awaitable<kernel::AcceptanceVerdict>(kernel::AcceptanceDrive)>;
  explicit NodeLocalVerifier(Drive drive) : drive_(std::move(drive)) {}
  asio::awaitable<kernel::AcceptanceVerdict> drive(kernel::AcceptanceDrive drive) override {
    return drive_(std::move(drive));
  }

 private:
  Drive drive_;
};

// The full-file build of the page the page build would make: its flags from the same read, the
// request without the asset block (a prompt piece of its own) and the 3D rules of a live 3D page.
FullFileBuildRequest full_file_build_request(const PageBuildRequest& page, std::string task,
                                             const BuildPromptPieces& pieces, std::string asset_block,
                                             const Env& env, LocalPageVerifier* local) {
  return FullFileBuildRequest{.task = std::move(task),
                              .model = page.model,
                              .target = page.target,
                              .flags = FullFileFlags{.three_d = page.expect_canvas,
                                                     .three_d_game = page.game_3d,
                                                     .game = page.is_game,
                                                     .verified_2d = page.verified_2d,
                                                     .behavior_gate = page.behavior_gate,
                                                     .interactive_app = page.interactive_app},
                              .asset_block = std::move(asset_block),
                              .three_d_rules = pieces.three_d_rules,
                              .game_requirements = pieces.game_requirements,
                              .behaviour_line = pieces.behaviour_line,
                              .js_runtime_rules = pieces.js_runtime_rules,
                              .completion = page.completion,
                              .limits = full_file_limits(env),
                              .local_verifier = local};
}

// A page build that failed, unless it stopped short by its own report or was cancelled, is
// replaced by the fallback the run allows; the fallback's ending becomes the build's result.
boost::asio::awaitable<void> fall_back_when_failed(WebRepairPorts& web, const PageBuildRequest& page,
                                            PageFallback fallback, BuildArtifactOutcome& built) {
  if (fallback == PageFallback::none || !built.result || (web.cancel && web.cancel->is_cancelled())) co_return;
  OperatorResult& result = *built.result;
  const bool failed = result.status == "error" || result.status == "failed" || result.status == "incomplete";
  if (!failed || is_model_directed_incomplete(result.summary)) co_return;
  log::out("[Operator] model interactive artifact attempt failed: " +
           redact_for_record(text::utf8_prefix_chars(result.summary, 400)));
  const ThreeSource three{.cdn = verify::three_cdn(web.env ? *web.env : ProcessEnv::instance()),
                          .copies = verify::pinned_three_dir(verify::built_modules_dir())};
  PageFallbackOutcome ended;
  if (fallback == PageFallback::game_scaffold) {
    ended = co_await run_game_scaffold_fallback(web, page, three, result.summary, result.files_changed);
  } else {
    web.emit(nlohmann::json{
        {"type", "op_thinking"},
        {"label", "Couldn't get working 3D by hand - using the verified engine so it still ships real, working 3D."}});
    ended = co_await run_three_d_world_fallback(web, page, three, result.summary, result.files_changed);
  }
  result.status = ended.status;
  result.summary = std::move(ended.summary);
  result.files_changed = std::move(ended.files);
  result.iterations = 1;
  built.fallback_label = std::move(ended.outcome_label);
}

// The pictures made for a page written whole, before its author writes a line: through the run's
// own model (the art director) and its generate_image, beside the page. The road's reading of the
// request decides whether it wants pictures at all.
asio::awaitable<PageAssetOutcome> whole_page_pictures(const std::shared_ptr<OperatorServices>& services,
                                                      const SharedBrowserChecks& checks,
                                                      const BuildArtifactRequest& request,
                                                      const std::string& model, const fs::path& target) {
  const std::string core = request.core_request.empty() ? request.task : request.core_request;
  const RequestRead read = request.run->request_read();
  const std::unique_ptr<WebRepairPorts> ports = run_page_ports(services, checks, request.run, core);
  auto picturing = run_page_asset_phase(
      *ports, PageAssetRequest{.task = request.task,
                               .model = model,
                               .target = target,
                               .is_game = page_request_is_game(request.task, read.makes),
                               .needs_pictures = read.needs_generated_pictures == Tristate::yes,
                               .pictures_ruled_out = read.needs_generated_pictures == Tristate::no,
                               .makes_page_or_game = read.makes == "web_page" || read.makes == "game",
                               .picture_subjects = lookup_picture_subjects(*services->node.runs, core),
                               .deliverable_without_clean_loop =
                                   deliverable_without_clean_loop(services->environment(), core, read),
                               .whole_page = true,
                               .code_work = request_looks_like_code_work(core)});
  PageAssetOutcome made = co_await std::move(picturing);
  co_return made;
}

// The build's files lead with the pictures made for it, each once.
void list_pictures_first(BuildArtifactOutcome& built, const std::vector<std::string>& pictures) {
  if (!built.result || pictures.empty()) return;
  std::vector<std::string> files = pictures;
  for (std::string& f : built.result->files_changed)
    if (std::find(files.begin(), files.end(), f) == files.end()) files.push_back(std::move(f));
  built.result->files_changed = std::move(files);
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

SharedBrowserChecks installed_browser_checks(const OperatorServices& services) {
  return services.browser_checks ? services.browser_checks : std::make_shared<const BrowserChecks>();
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
  if (model.empty()) model = resolve_operator_model(*services, *request.run);
  if (model.empty())
    co_return BuildArtifactOutcome{
        .cannot_run =
            "No Operator model is configured right now. Open Models: "
            "dashboard.html?tab=models or Agents: dashboard.html?tab=agents to choose a "
            "healthy model."};
  if (!services->calls)
    co_return BuildArtifactOutcome{.cannot_run =
                                       "the operator's model call and tool executor are not installed"};
  // A kernel route locks the kernel to its own output, a page or not; a page build to its page.
  const std::optional<fs::path> target =
      request.kernel_route ? request.kernel_output : std::optional<fs::path>(artifact_target_path(request));
  if (!request.kernel_route && !has_html_or_htm_extension(*target))
    co_return BuildArtifactOutcome{.cannot_run =
                                       "fresh full-file artifact authoring supports HTML files only"};
  const bool page_target = target && has_html_or_htm_extension(*target);
  std::string asset_block;
  // A page written whole with the clean build loop off has its pictures made first, beside it,
  // whichever author then writes it: the model-directed build loop, the full-file loop (SIVO_TOOL_LOOP
  // off), or the kernel (a visual page with the tool loop on). Its author is told their exact paths
  // (the asset block). Required pictures of which none could be made stop the build before
  // anything is written.
  std::vector<std::string> pictures;
  {
    const Env& env = services->environment();
    const SharedBrowserChecks installed = installed_browser_checks(*services);
    const bool whole = page_target && !request.kernel_route && request.full_file_build.value_or(false) &&
                       !clean_build_loop_flag(env);
    if (whole) {
      auto picturing = whole_page_pictures(services, installed, request, model, *target);
      PageAssetOutcome made = co_await std::move(picturing);
      pictures = std::move(made.written);
      // Nothing was made then, so nothing is left to list: the run ends saying why it could not build.
      if (made.failure) co_return BuildArtifactOutcome{.cannot_run = std::move(*made.failure)};
      asset_block = std::move(made.manifest);
    }
  }
  // A page that shows a 3D model has it made first in the 3D Studio, its paths in the asset block.
  if (page_target && !request.kernel_route) {
    const StudioDriveServices drive{
        .probes = services->page_verifier ? services->page_verifier->probes() : nullptr,
        .port = request.server_port,
        .cancel = request.run->cancel_token()};
    std::string asked = request.core_request.empty() ? request.task : request.core_request;
    // The awaited call is made first and awaited by name: no temporary lives across the wait.
    boost::asio::awaitable<std::vector<std::string>> seeding =
        seed_hybrid_3d_asset(services->node, std::move(asked), drive, *target, request.run);
    const std::vector<std::string> seeded = co_await std::move(seeding);
    if (!seeded.empty()) asset_block += seeded_asset_block(seeded);
  }
  // The whole-page loops and the kernel carry the asset block as their own prompt piece after the
  // request; the other builds, the repairs and the fallbacks read it as part of their task.
  const std::string bare_task = request.task;
  request.task += asset_block;

  const std::shared_ptr<RunContext> run = request.run;
  const SharedBrowserChecks browser = installed_browser_checks(*services);
  const KernelPortsInputs in{.state = state,
                             .services = services,
                             .run = run,
                             .request = request,
                             .model = model,
                             .checks = with_gameplay_records(browser, run)};
  const SharedBrowserChecks& checks = in.checks;
  kernel::KernelPorts ports = node_kernel_ports(in);
  const std::unique_ptr<WebRepairPorts> page_ports = page_loop_ports(services, checks, run, request);
  WebRepairPorts& web = *page_ports;
  PageBuildRequest page_request = page_build_request(services, run, request, model, target);
  // A page the run chose to have written whole, with the clean build loop off: the model-directed
  // build loop writes an interactive one; with SIVO_TOOL_LOOP off, or when no attempt of that loop
  // could run cleanly, the full-file loop writes it.
  const Env& env = services->environment();
  const bool whole = page_target && !request.kernel_route && request.full_file_build.value_or(false) &&
                     !clean_build_loop_flag(env);
  const bool model_loop = whole && request.interactive_page && tool_loop_enabled(env);
  const BuildPromptPieces pieces = model_build_pieces(page_request, run->request_read(), bare_task);
  if (model_loop) {
    ModelLoopPorts loop_ports{ports, checks, {}};
    if (services->reports)
      loop_ports.preview = [&state, services, run](std::vector<std::string> added) -> boost::asio::awaitable<void> {
        auto show = [&state, services, run, added = std::move(added)] {
          RunPageHandles handles(operator_runs(state), run);
          services->reports->preview_pages(services->environment(), added, run->events.get(), run->cancel_token(),
                                           &handles);
          return true;
        };
        auto showing = server::run_blocking_work(state, std::move(show));
        co_await std::move(showing);
      };
    auto building = run_model_directed_build(loop_ports, ModelBuildRequest{.run = run,
                                                                           .model = model,
                                                                           .request = bare_task,
                                                                           .target = *target,
                                                                           .page = &page_request,
                                                                           .asset_block = asset_block,
                                                                           .env = &env});
    std::optional<OperatorResult> looped = co_await std::move(building);
    if (looped) {
      BuildArtifactOutcome built{.result = std::move(*looped)};
      co_await fall_back_when_failed(web, page_request, request.page_fallback, built);
      list_pictures_first(built, pictures);
      co_return built;
    }
  }
  if (whole && web.has_render() && (model_loop || !tool_loop_enabled(env))) {
    NodeLocalVerifier local(node_acceptance_verifier(services, run, model, checks));
    PageBuildOutcome page =
        co_await run_full_file_page_build(
            web, full_file_build_request(page_request, bare_task, pieces, asset_block, env, &local));
    BuildArtifactOutcome built{.result = page_result(page, page.steps_total)};
    co_await fall_back_when_failed(web, page_request, request.page_fallback, built);
    list_pictures_first(built, pictures);
    co_return built;
  }
  // Step by step when the run chose it for its page, else when the clean build loop is off.
  const bool step_by_step =
      request.full_file_build ? !*request.full_file_build : !clean_build_loop_flag(services->environment());
  if (page_target && !request.kernel_route && web.has_render() && step_by_step) {
    // The pictures made before its first step are placed by the run's image tool in its folder.
    const BuildFolderScope in_build_folder(*run, request.build_dir);
    PageBuildOutcome page = co_await run_walkthrough_build(web, page_request);
    BuildArtifactOutcome built{.result = page_result(page, page.steps_total)};
    co_await fall_back_when_failed(web, page_request, request.page_fallback, built);
    co_return built;
  }
  // The kernel is told the files made for its page after its goal, where they cannot be read as
  // words of the request.
  kernel::KernelRequest kernel_request{.run = run,
                                       .raw_goal = bare_task,
                                       .goal = request.goal.empty() ? request.core_request : request.goal,
                                       .asset_block = asset_block,
                                       .model = model,
                                       .primary_artifact = target,
                                       .model_port = request.model_port,
                                       .app_port = request.server_port,
                                       .clean_build = !request.kernel_route && clean_build_loop_flag(env)};
  // A game page that the kernel finishes is then finished by the page build loop (its repairs
  // and its exit gate); the ship gate's browser checks at completion are for every other
  // deliverable. A game keeps the last play-test of the ship once no attempt is left.
  const bool finished_by_page_loop = page_target && web.has_render() && page_request.is_game;
  ports.ship_checks = node_ship_gate_checks(checks, run, finished_by_page_loop);
  ports.game_played_after = finished_by_page_loop;
  const std::chrono::system_clock::time_point kernel_started = state.auth.clock->system_now();
  kernel::KernelOutcome outcome = co_await run_kernel_build(ports, std::move(kernel_request), target);
  if (finished_by_page_loop && outcome.status == "done") {
    PageBuildOutcome page = co_await finish_page_build(web, page_request, outcome.text, outcome.repairs);
    for (const auto& f : outcome.touched_files)
      if (std::find(page.touched_files.begin(), page.touched_files.end(), f) == page.touched_files.end())
        page.touched_files.push_back(f);
    BuildArtifactOutcome built{.result = page_result(page, outcome.turns)};
    co_await fall_back_when_failed(web, page_request, request.page_fallback, built);
    list_pictures_first(built, pictures);
    co_return built;
  }
  BuildArtifactOutcome built{.result = kernel_result(outcome)};
  {
    // The changes the person is shown: what the kernel really changed since it started, the files
    // the request speaks of first. File times come from the file system's coarse clock, a tick
    // behind the run's, so a file written at once after the start is not taken for an old one.
    constexpr std::chrono::milliseconds kFileClockTick{50};
    auto ordering = [listed = built.result->files_changed,
                     task = request.core_request.empty() ? request.task : request.core_request,
                     since = kernel_started - kFileClockTick] { return order_changed_files(task, listed, since); };
    auto ordered = server::run_blocking_work(state, std::move(ordering));
    built.result->files_changed = co_await std::move(ordered);
  }
  if (page_target && web.has_render())
    co_await fall_back_when_failed(web, page_request, request.page_fallback, built);
  list_pictures_first(built, pictures);
  co_return built;
}

}  // namespace sivo::operator_::builder
