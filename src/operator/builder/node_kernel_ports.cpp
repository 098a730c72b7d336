#include "operator/builder/node_kernel_ports.h"

#include <fmt/format.h>

#include "core/confined_path.h"
#include "core/log.h"
#include "core/private_temp.h"
#include "core/process.h"
#include "core/text.h"
#include "core/time.h"
#include "db/memory/memory_entries.h"
#include "db/memory/memory_search.h"
#include "db/settings_store.h"
#include "db/stores/incidents.h"
#include "db/stores/operator_events.h"
#include "db/stores/operator_resume_states.h"
#include "db/stores/operator_workspace_filing.h"
#include "desktop/node_desktop.h"
#include "desktop/window_evidence.h"
#include "lanes/lane_probes.h"
#include "lanes/lane_runtime_state.h"
#include "learning/scaffolds.h"
#include "operator/builder/agentic_review_lane.h"
#include "operator/builder/behavior_reuse.h"
#include "operator/builder/browser_verifier.h"
#include "operator/builder/node_project_build.h"
#include "operator/builder/play_reuse.h"
#include "operator/builder/site_image_source.h"
#include "operator/builder/steer_queue_store.h"
#include "operator/builder/undo_snapshot.h"
#include "operator/code_checks/auto_checks.h"
#include "operator/code_checks/backend_verify.h"
#include "operator/code_checks/tool_checks.h"
#include "operator/execute/desktop_bootstrap.h"
#include "operator/execute/desktop_fast_path.h"
#include "operator/execute/desktop_input_redirects.h"
#include "operator/execute/named_tools.h"
#include "operator/execute/node_long_run.h"
#include "operator/execute/phase_call_screens.h"
#include "operator/model/app_tool_services.h"
#include "operator/model/operator_state.h"
#include "operator/pipeline_steps/python_checks.h"
#include "operator/run/learning_store.h"
#include "operator/run/run_doors.h"
#include "operator/run/run_notes.h"
#include "operator/run/starter_breakdown.h"
#include "operator/run/task_hash.h"
#include "operator/run_gates/git_checkpoint.h"
#include "operator/run_gates/kernel_prompt_blocks.h"
#include "operator/run_gates/page_check_reuse.h"
#include "operator/text/small_text.h"
#include "operator/verify/browser_probe.h"
#include "operator/verify/gameplay_verifier.h"
#include "providers/call_switches.h"
#include "server/app_state.h"
#include "server/blocking_work.h"
#include "server/world_sense_sample.h"

namespace sivo::operator_::builder {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The backend verifier's services for a run: the node's sandbox (the account's own HOME inside
// it) and its private temporary root for the staged script; nothing without either. The node's
// browser probes give a run its permit and, in the full mode, the browser layer (their
// playwright-core folder, and Chromium's when it lies outside /usr, readable inside the sandbox).
// A run that passed is kept as the run's "backend boot and curl" check.
std::optional<code_checks::BackendVerifyServices> node_backend_services(
    const NodeReach& node, const Env& env, const std::shared_ptr<RunContext>& run,
    verify::BrowserProbes* probes) {
  sandbox::ShellSandbox* shell = node_shell_sandbox(node, env);
  const fs::path data_dir = node_data_dir(node);
  if (shell == nullptr || data_dir.empty()) return std::nullopt;
  const auto temp_root = ensure_private_temp_root(data_dir);
  if (!temp_root) return std::nullopt;
  std::optional<code_checks::BackendVerifyServices> verify;
  verify.emplace(env);
  std::vector<fs::path> readable;
  if (probes != nullptr) {
    readable.push_back(probes->config().modules_dir);
    const fs::path chromium = probes->config().chromium.parent_path();
    if (!chromium.empty() && chromium.lexically_relative("/usr").string().starts_with(".."))
      readable.push_back(chromium);
  }
  verify->sandbox = code_checks::shell_sandbox_wrap(*shell, run->account_id, env, std::move(readable));
  verify->temp_dir = *temp_root;
  verify->probes = probes;
  verify->cancel = run->cancel_token();
  code_checks::read_backend_browser_waits(env, *verify);
  if (node.runs != nullptr)
    verify->record_pass = [runs = node.runs, run](const code_checks::BackendVerdict& verdict) {
      refresh_artifact_handle(runs->evidence, run->run_id,
                              CheckPassedHandle{"backend boot and curl", verdict.detail},
                              current_run_notes_path(*runs, *run));
    };
  return verify;
}

// The backend run check at completion: the failure text of a Node backend in the folder that was
// booted and did not work.
std::optional<std::string> node_backend_run_check(const NodeReach& node, const Env& env,
                                                  const std::shared_ptr<RunContext>& run,
                                                  const fs::path& folder, bool full,
                                                  verify::BrowserProbes* probes) {
  if (!code_checks::has_node_project_files(folder)) return std::nullopt;
  const auto verify = node_backend_services(node, env, run, probes);
  if (!verify) return std::nullopt;
  return code_checks::backend_run_check_failure(*verify, folder, full);
}

// The light backend check after a write beside the artifact: the verifier's whole report, so the
// model is told whether a server was found, whether it runs, or why it failed.
std::optional<kernel::BackendEvidence> node_backend_evidence(const NodeReach& node, const Env& env,
                                                             const std::shared_ptr<RunContext>& run,
                                                             const fs::path& folder,
                                                             verify::BrowserProbes* probes) {
  if (!code_checks::has_node_project_files(folder)) return std::nullopt;
  const auto verify = node_backend_services(node, env, run, probes);
  if (!verify) return std::nullopt;
  const auto verdict = code_checks::run_backend_verifier(*verify, folder, /*light=*/true, std::nullopt);
  if (!verdict) return std::nullopt;
  log::out("[agent_kernel] backend developer check for " + folder.string() + ": " +
           (!verdict->exercised ? "no runnable server"
            : verdict->ok       ? "runs"
                                : "FAILED"));
  return kernel::BackendEvidence{.ran = verdict->exercised, .ok = verdict->ok, .detail = verdict->detail};
}

// One run of a script the build finished, in the node's shell sandbox (its folder writable, no
// network) with the allow-listed environment, under the run's cancel; nothing when no sandbox
// can run it or it could not start.
std::optional<run_gates::ScriptRunOutcome> run_finished_script(const NodeReach& node, const Env& env,
                                                               const RunContext& run,
                                                               const run_gates::ScriptRunRequest& script) {
  sandbox::ShellSandbox* shell = node_shell_sandbox(node, env);
  if (shell == nullptr) return std::nullopt;
  const std::optional<fs::path> program = find_program(script.program, env);
  if (!program) return std::nullopt;
  ProcessSpec spec;
  spec.program = *program;
  spec.args.push_back(fs::absolute(script.script).string());
  spec.args.insert(spec.args.end(), script.args.begin(), script.args.end());
  spec.working_dir = fs::absolute(script.working_dir);
  spec.allow_listed_env = true;
  spec.time_limit = script.time_limit;
  spec.stdout_cap = 64 * 1024;
  spec.stderr_cap = 64 * 1024;
  spec.cancel = run.cancel_token();
  const code_checks::SandboxWrap wrap = code_checks::shell_sandbox_wrap(*shell, run.account_id, env);
  const std::optional<ProcessSpec> sandboxed = wrap(spec, *spec.working_dir);
  if (!sandboxed) return std::nullopt;
  Result<ProcessOutcome> outcome = run_process(*sandboxed);
  if (!outcome || outcome->cancelled) return std::nullopt;
  return run_gates::ScriptRunOutcome{.timed_out = outcome->timed_out, .out = std::move(outcome->out)};
}

// The first look at the desktop: each call through the operator's executor as a child of the run,
// each event to the run's panel.
class NodeDesktopLook final : public execute::DesktopLookPorts {
 public:
  NodeDesktopLook(desktop::DesktopControl& desktop, std::shared_ptr<OperatorServices> services,
                  std::shared_ptr<RunContext> run)
      : desktop_(desktop), services_(std::move(services)), run_(std::move(run)) {}
  boost::asio::awaitable<std::string> call(std::string tool, json args) override {
    return services_->calls->execute_tool(child_context(run_), std::move(tool), std::move(args));
  }
  void emit(json event) override { emit_operator_event(run_.get(), std::move(event)); }
  // The launcher folders of the node's HOME and the node's application folders, read on the
  // blocking pool; like the desktop itself, they are shown to the owner's own runs only.
  boost::asio::awaitable<desktop::LauncherChoice> installed_launchers(
      std::vector<std::string> terms) override {
    if (run_->origin != RunOrigin::owner || run_->account_id != kOwnerAccountId)
      co_return desktop::LauncherChoice{
          .report = "NOT RUN: the installed launchers of this machine's desktop are the owner's alone.\n"};
    auto search = [&desktop = desktop_, terms = std::move(terms)] {
      const std::vector<fs::path> dirs = desktop.settings().application_dirs;
      const fs::path home = env::non_blank(ProcessEnv::instance(), "HOME").value_or("");
      return desktop::choose_installed_launcher(terms, desktop::launcher_folders(home, dirs), dirs);
    };
    auto searching = run_blocking_work(services_->node, std::move(search));
    desktop::LauncherChoice choice = co_await std::move(searching);
    co_return choice;
  }

 private:
  desktop::DesktopControl& desktop_;
  std::shared_ptr<OperatorServices> services_;
  std::shared_ptr<RunContext> run_;
};

}  // namespace

namespace {

namespace asio = boost::asio;

// The node's environment for the build's checks: the operator's, else the process's.
const Env& node_env_of(const Env* env) { return env != nullptr ? *env : ProcessEnv::instance(); }

// The model call of the operator's services, as the build's run.
class NodeModelCall final : public kernel::KernelModel {
 public:
  NodeModelCall(std::shared_ptr<OperatorServices> services, std::shared_ptr<RunContext> run)
      : services_(std::move(services)), run_(std::move(run)) {}
  asio::awaitable<Result<json>> call_model(json body) override {
    return services_->calls->call_model(run_, std::move(body));
  }

 private:
  std::shared_ptr<OperatorServices> services_;
  std::shared_ptr<RunContext> run_;
};

// The tool executor of the operator's services.
class NodeToolExecutor final : public kernel::KernelTools {
 public:
  explicit NodeToolExecutor(std::shared_ptr<OperatorServices> services) : services_(std::move(services)) {}
  asio::awaitable<std::string> execute_tool(std::shared_ptr<RunContext> call_run, std::string tool,
                                            json args) override {
    return services_->calls->execute_tool(std::move(call_run), std::move(tool), std::move(args));
  }
  asio::awaitable<std::string> execute_build_media_tool(std::shared_ptr<RunContext> call_run, std::string tool,
                                                        json args, fs::path entry) override {
    return services_->calls->execute_build_media_tool(std::move(call_run), std::move(tool), std::move(args),
                                                      std::move(entry));
  }

 private:
  std::shared_ptr<OperatorServices> services_;
};

// The lanes: the one the operator's services resolve for the model, the context its llama slots
// report, and the window the operator's lane reported for the compaction budget.
class NodeLanes final : public kernel::KernelLanes {
 public:
  NodeLanes(const OperatorState& op, std::shared_ptr<OperatorServices> services, uint16_t operator_lane_port)
      : op_(op), services_(std::move(services)), operator_lane_port_(operator_lane_port) {}
  asio::awaitable<Result<uint16_t>> resolve_model_port(std::string model, uint16_t port) override {
    if (!services_->models) return KernelLanes::resolve_model_port(std::move(model), port);
    return services_->models->resolve_model_port(services_->node, std::move(model), port);
  }
  asio::awaitable<uint32_t> lane_context_slots(uint16_t port) override {
    lanes::LaneRuntimeState* lanes = services_->node.lanes;
    if (lanes == nullptr || port == 0) co_return 0;
    auto work = [lanes, port] { return lanes::probe_llama_slots(lanes->api_keys, port).value_or(0); };
    auto probing = run_blocking_work(services_->node, std::move(work));
    const uint32_t slots = co_await std::move(probing);
    co_return slots;
  }
  kernel::CompactionBudgetSource compaction_source() override {
    return execute::lane_compaction_source(op_, services_->node.lanes, operator_lane_port_);
  }

 private:
  const OperatorState& op_;
  std::shared_ptr<OperatorServices> services_;
  uint16_t operator_lane_port_;
};

// The device around the run: the node's latest WorldSense line (before the first, /proc and /sys
// read on the blocking pool), and a
// desktop run's first look through the run's own tools.
class NodeDeviceWatch final : public kernel::DeviceWatch {
 public:
  NodeDeviceWatch(const server::Guarded<std::optional<std::string>>& world_sense,
                  desktop::DesktopControl& desktop, std::shared_ptr<OperatorServices> services,
                  std::shared_ptr<RunContext> run)
      : world_sense_(world_sense), desktop_(desktop), services_(std::move(services)), run_(std::move(run)) {}
  asio::awaitable<std::optional<std::string>> world_sense() override {
    auto work = [this] { return server::device_situation_line(world_sense_); };
    auto sensing = run_blocking_work(services_->node, std::move(work));
    std::optional<std::string> line = co_await std::move(sensing);
    co_return line;
  }
  asio::awaitable<std::string> desktop_observation(std::string request) override {
    NodeDesktopLook look(desktop_, services_, run_);
    auto looking = execute::desktop_bootstrap_message(std::move(request), look);
    std::string message = co_await std::move(looking);
    co_return message;
  }
  // The desktop is read afresh for every turn, and only for the owner's own runs (whose calls alone
  // may drive it); the step it decides then runs through the executor like the model's.
  asio::awaitable<std::optional<json>> desktop_fast_reply(std::string request, uint32_t iteration) override {
    if (!owners_run()) co_return std::nullopt;
    const json evidence = co_await read_evidence(true);
    const fs::path home = env::non_blank(ProcessEnv::instance(), "HOME").value_or("");
    const auto action = execute::visible_desktop_action(request, evidence, situations_, home, iteration);
    if (!action) co_return std::nullopt;
    const bool creation = action->kind == execute::DesktopFastAction::Kind::creation_probe;
    log::out(fmt::format("[OperatorDesktop] iteration {} {} {}: {}", iteration,
                         creation ? "desktop creation probe" : "visible desktop action", action->tool,
                         action->reason));
    log_redirect(iteration, action->proposed_tool, action->proposed_args, action->tool, action->args,
                 action->reason);
    emit_operator_event(run_.get(),
                        {{"type", "op_thinking"},
                         {"label", creation ? "Probing an app-native creation control before export"
                                            : "Using visible desktop UI evidence before another model wait"},
                         {"iteration", iteration}});
    // The step decided here has passed the repeated-click handler already.
    decided_ = Decided{execute::DesktopCall{action->tool, action->args}, iteration};
    co_return execute::desktop_fast_reply(*action, fmt::format("desktop_fast_{}", iteration));
  }
  // A desktop reply is first set against the dialog or panel in front, on a fresh look: its answer
  // takes the place of all the reply's calls. The answer counts its step on that dialog here, once:
  // the per-call check does not ask the dialog detectors again for it this turn.
  asio::awaitable<std::optional<CallInstead>> desktop_reply_instead(std::string request, std::string tool,
                                                                    json args, uint32_t iteration) override {
    routed_.reset();
    if (!owners_run()) co_return std::nullopt;
    const fs::path home = env::non_blank(ProcessEnv::instance(), "HOME").value_or("");
    auto decide = [&]() -> std::optional<Routed> {
      json look = desktop::build_desktop_app_control_map(desktop_, true);
      auto answer = execute::reply_panel_redirect(request, look, situations_, home);
      if (!answer) return std::nullopt;
      return Routed{std::move(answer->call), iteration, std::move(look), std::move(answer->message)};
    };
    auto deciding = run_blocking_work(services_->node, std::move(decide));
    std::optional<Routed> routed = co_await std::move(deciding);
    if (!routed) co_return std::nullopt;
    log_redirect(iteration, tool, args, routed->call.tool, routed->call.args, routed->reason);
    CallInstead instead{routed->call.tool, routed->call.args, execute::panel_route_message(routed->reason)};
    routed_ = std::move(routed);
    co_return instead;
  }
  // The model's own desktop call is checked on a fresh look at the desktop; what runs in its place
  // (or the model's click itself) then passes the repeated-click handler. The panel route's call
  // of this turn is that dialog's answer already: it skips the check and passes the handler.
  asio::awaitable<std::optional<CallInstead>> desktop_call_instead(std::string request, std::string tool, json args,
                                                                   uint32_t iteration) override {
    pending_.reset();
    if (!owners_run()) co_return std::nullopt;
    const execute::DesktopCall proposed{tool, args};
    if (decided_ && decided_->iteration == iteration && execute::same_desktop_action(proposed, decided_->call)) {
      decided_.reset();
      co_return std::nullopt;
    }
    std::optional<Routed> routed;
    if (routed_ && routed_->iteration == iteration && execute::same_desktop_action(proposed, routed_->call))
      routed = std::move(routed_);
    routed_.reset();
    const fs::path home = env::non_blank(ProcessEnv::instance(), "HOME").value_or("");
    auto decide = [&]() -> std::optional<CallInstead> {
      json last_look = routed ? routed->evidence : json::object();
      const auto observe = [&](bool broad) {
        last_look = desktop::build_desktop_app_control_map(desktop_, broad);
        return last_look;
      };
      Pending pending{.call = proposed, .iteration = iteration};
      std::string message;
      if (routed) {
        pending.kind = execute::RedirectKind::dialog;
      } else if (auto redirect = execute::desktop_input_redirect(request, proposed, iteration, situations_,
                                                                 home, observe)) {
        pending.call = std::move(redirect->call);
        pending.kind = redirect->kind;
        message = std::move(redirect->message);
      }
      if (pending.kind || proposed.tool == "computer_click")
        if (auto again = execute::handle_repeated_click(request, pending.call, iteration, situations_.clicks,
                                                        [&] { return observe(false); })) {
          pending.call = std::move(again->call);
          pending.repeated_click = true;
          message = message.empty() ? again->message : message + " " + again->message;
        }
      pending.evidence = std::move(last_look);
      const bool replaced = (pending.kind && !routed) || pending.repeated_click;
      std::optional<CallInstead> instead;
      if (replaced) instead = CallInstead{pending.call.tool, pending.call.args, message};
      pending_ = std::move(pending);
      return instead;
    };
    auto deciding = run_blocking_work(services_->node, std::move(decide));
    const std::optional<CallInstead> instead = co_await std::move(deciding);
    if (!instead) co_return std::nullopt;
    log_redirect(iteration, tool, args, instead->tool, instead->args, instead->message);
    co_return instead;
  }
  bool shows_named_app(const std::string& request, std::string_view ran) override {
    return execute::call_shows_app_launch_evidence(execute::named_tool_words(request), ran);
  }
  void desktop_call_done(const std::string& tool, const json& args, bool succeeded) override {
    const execute::DesktopCall call{tool, args};
    execute::record_desktop_result(situations_.creation, call, succeeded);
    if (pending_ && pending_->call.tool == tool && pending_->call.args == args)
      execute::note_desktop_call_result(situations_, call, pending_->kind, pending_->repeated_click, succeeded,
                                        pending_->evidence, pending_->iteration);
    pending_.reset();
  }

 private:
  bool owners_run() const { return run_->origin == RunOrigin::owner && run_->account_id == kOwnerAccountId; }
  asio::awaitable<json> read_evidence(bool broad) {
    auto read = [&desktop = desktop_, broad] {
      return desktop::build_desktop_app_control_map(desktop, broad);
    };
    auto reading = run_blocking_work(services_->node, std::move(read));
    json evidence = co_await std::move(reading);
    co_return evidence;
  }
  // With operator debugging on, the line of an action taken in place of another.
  void log_redirect(uint32_t iteration, std::string_view from, const json& from_args, std::string_view to,
                    const json& to_args, std::string_view why) const {
    if (providers::operator_debug_enabled(services_->env ? *services_->env : ProcessEnv::instance()))
      log::out(execute::desktop_redirect_line(iteration, from, from_args, to, to_args, why));
  }

  struct Decided {
    execute::DesktopCall call;
    uint32_t iteration = 0;
  };
  // The panel route's call of a turn, with the look it was decided on and the detector's reason.
  struct Routed {
    execute::DesktopCall call;
    uint32_t iteration = 0;
    json evidence;
    std::string reason;
  };
  // The call the last check let run or put in its place, with what the check saw.
  struct Pending {
    execute::DesktopCall call;
    std::optional<execute::RedirectKind> kind;
    bool repeated_click = false;
    json evidence;
    uint32_t iteration = 0;
  };
  const server::Guarded<std::optional<std::string>>& world_sense_;  // the node's latest summary
  desktop::DesktopControl& desktop_;
  std::shared_ptr<OperatorServices> services_;
  std::shared_ptr<RunContext> run_;
  execute::DesktopSituations situations_;
  std::optional<Decided> decided_;
  std::optional<Routed> routed_;
  std::optional<Pending> pending_;
};

// The page checks of the finished artifact: the kernel's page check (its verdicts reused for an
// unchanged page), the render floor, the behaviour verifier, the play probe and the behaviour
// probe through the browser checks on the run's cancel, the vision model's look at a screenshot,
// and the acceptance drive of a test the model writes, run in the run's sandbox without network.
class NodePageVerifiers final : public kernel::PageVerifiers {
 public:
  explicit NodePageVerifiers(const KernelPortsInputs& in)
      : checks_(in.checks),
        run_(in.run),
        // The render floor keeps its verdicts for the run's unchanged pages: the battery at every
        // completion claim and the loop bottom render a page once.
        render_(checks_->has(WebCheck::render) ? ReusedRender(std::make_shared<RunRenderer>(checks_, run_))
                                               : ReusedRender()),
        acceptance_(node_acceptance_verifier(in.services, in.run, in.model, in.checks)) {
    if (checks_->has(WebCheck::page_check))
      page_check_ = run_gates::check_page_with_reuse(
          [checks = checks_, run = run_](fs::path page, std::string asked) {
            return checks->page_check(std::move(page), std::move(asked), run->run_id);
          },
          node_page_verdicts(*operator_state(in.services->node)));
  }

  bool has_page_check() const override { return static_cast<bool>(page_check_); }
  // A check this node lacks answers as the plain one: the battery asks every check.
  asio::awaitable<kernel::PageCheckVerdict> check_page(fs::path page, std::string request) override {
    if (!page_check_) return PageVerifiers::check_page(std::move(page), std::move(request));
    return page_check_(std::move(page), std::move(request));
  }
  bool has_render() const override { return static_cast<bool>(render_); }
  asio::awaitable<kernel::PageCheckVerdict> render_page(fs::path page, bool expects_canvas) override {
    if (!render_) return PageVerifiers::render_page(std::move(page), expects_canvas);
    return render_.render(std::move(page), expects_canvas);
  }
  bool has_behavior_hooks() const override { return checks_->has(WebCheck::behavior); }
  asio::awaitable<kernel::PageCheckVerdict> check_behavior(fs::path page, bool is_game) override {
    if (!checks_->has(WebCheck::behavior)) {
      auto plain = PageVerifiers::check_behavior(std::move(page), is_game);
      co_return co_await std::move(plain);
    }
    auto checking = checks_->behavior(std::move(page), is_game, run_->cancel_token());
    const CheckResult result = co_await std::move(checking);
    co_return run_gates::page_check_verdict(result);
  }
  bool has_play() const override { return checks_->has(WebCheck::gameplay); }
  asio::awaitable<kernel::PageCheckVerdict> play_page(fs::path page) override {
    if (!checks_->has(WebCheck::gameplay)) {
      auto plain = PageVerifiers::play_page(std::move(page));
      co_return co_await std::move(plain);
    }
    auto playing = checks_->gameplay(std::move(page), run_->cancel_token());
    const CheckResult result = co_await std::move(playing);
    co_return run_gates::page_check_verdict(result);
  }
  bool has_behavior_probe() const override { return checks_->has(WebCheck::behavior_probe); }
  asio::awaitable<kernel::PageCheckVerdict> behavior_page(fs::path page, std::string request) override {
    if (!checks_->has(WebCheck::behavior_probe)) {
      auto plain = PageVerifiers::behavior_page(std::move(page), std::move(request));
      co_return co_await std::move(plain);
    }
    auto probing = checks_->behavior_probe(std::move(page), run_->cancel_token());
    const std::optional<std::string> reason = co_await std::move(probing);
    co_return run_gates::page_check_verdict(reason ? verify::Verdict::fail(*reason) : verify::Verdict::pass());
  }
  // The vision model's look at the screenshot the after-write render took: advice only.
  asio::awaitable<std::optional<std::string>> review_screenshot(fs::path shot, std::string request) override {
    if (!checks_->has(WebCheck::review_screenshot))
      return PageVerifiers::review_screenshot(std::move(shot), std::move(request));
    return checks_->review_screenshot(std::move(shot), std::move(request));
  }
  asio::awaitable<kernel::AcceptanceVerdict> run_acceptance_verifier(kernel::AcceptanceDrive drive) override {
    if (!acceptance_) return PageVerifiers::run_acceptance_verifier(std::move(drive));
    return acceptance_(std::move(drive));
  }

 private:
  // The render floor through the browser checks on the run's cancel.
  class RunRenderer final : public PageRenderer {
   public:
    RunRenderer(SharedBrowserChecks checks, std::shared_ptr<RunContext> run)
        : checks_(std::move(checks)), run_(std::move(run)) {}
    asio::awaitable<kernel::PageCheckVerdict> render(fs::path page, bool expects_canvas) override {
      auto rendering = checks_->render(std::move(page), expects_canvas, false, std::string(), run_->run_id,
                                       run_->cancel_token());
      const CheckResult result = co_await std::move(rendering);
      co_return run_gates::page_check_verdict(result);
    }

   private:
    SharedBrowserChecks checks_;
    std::shared_ptr<RunContext> run_;
  };

  SharedBrowserChecks checks_;
  std::shared_ptr<RunContext> run_;
  ReusedRender render_;
  run_gates::PageCheck page_check_;
  std::function<asio::awaitable<kernel::AcceptanceVerdict>(kernel::AcceptanceDrive)> acceptance_;
};
// The code checks of what the run wrote: the Python compile and run, the source parse, the
// code-task harness, the automatic code check, one sandboxed run of a finished script and the
// checks of a deliverable that is not a page. Each blocking work and its awaitable are named
// before they are awaited: g++ 12 destroys the temporaries of a co_await expression twice.
class NodeCodeChecks final : public kernel::CodeChecks, public pipeline_steps::BlockingWork {
 public:
  NodeCodeChecks(std::shared_ptr<OperatorServices> services, std::shared_ptr<RunContext> run)
      : services_(std::move(services)), run_(std::move(run)), env_(services_->env) {}

  // The harness's own blocking steps (the targeted retry's diff and shim) run on the blocking pool.
  asio::awaitable<void> run_blocking(pipeline_steps::BlockingTask work) override {
    auto running = run_blocking_work(services_->node, [work = std::move(work)] {
      work();
      return true;
    });
    (void)co_await std::move(running);
  }

  // The Python files the run wrote are compiled at completion on the blocking pool, with the
  // node's environment (PATH, SIVO_PYTHON) and the check's own time limit.
  asio::awaitable<std::string> compile_python(fs::path file) override {
    auto work = [env = env_, file = std::move(file)] {
      const code_checks::CodeCheckServices checks{node_env_of(env)};
      return code_checks::run_py_compile_check(checks, file);
    };
    auto compiling = run_blocking_work(services_->node, std::move(work));
    std::string verdict = co_await std::move(compiling);
    co_return verdict;
  }
  // The files the run wrote are checked at completion with the node's script parser.
  asio::awaitable<code_checks::SourceParseVerdict> parse_written_sources(std::vector<fs::path> files) override {
    auto work = [env = env_, files = std::move(files)] {
      const Env& node_env = node_env_of(env);
      const code_checks::CodeCheckServices services{node_env, node_script_parser()};
      size_t checkable = 0;
      for (const auto& f : files)
        checkable += code_checks::is_node_check_path(f) || code_checks::is_script_check_path(f) ||
                     code_checks::is_json_check_path(f) || code_checks::is_html_check_path(f) ||
                     code_checks::is_css_check_path(f) || code_checks::is_shell_check_path(f);
      return code_checks::source_parse_verdict(code_checks::run_auto_checks_for_files(services, files), checkable);
    };
    auto checking = run_blocking_work(services_->node, std::move(work));
    code_checks::SourceParseVerdict verdict = co_await std::move(checking);
    co_return verdict;
  }
  // The code-task harness over a folder: the run's written files choose the check (the project's
  // pytest when Python changed, node --check of each changed script otherwise), which runs
  // through the run's own bash tool and its sandbox.
  asio::awaitable<std::pair<bool, std::string>> code_task_harness(fs::path folder) override {
    pipeline_steps::HarnessInputs in;
    in.changed = run_->written_files.snapshot();
    in.project_root = std::move(folder);
    if (auto temp_root = ensure_private_temp_root(services_->data_dir)) in.shim_root = *temp_root;
    in.blocking = this;
    pipeline_steps::BashRunner bash = run_bash_door(services_->calls, run_);
    auto harness = pipeline_steps::run_code_task_harness(std::move(in), std::move(bash));
    const pipeline_steps::HarnessResult result = co_await std::move(harness);
    co_return std::pair<bool, std::string>{result.passed, result.report};
  }
  // A Python file the run wrote is run where it lies through the run's own bash tool and its
  // sandbox, its errors left out of what it printed.
  asio::awaitable<std::optional<std::string>> run_python_file(fs::path file,
                                                              std::vector<std::string> args) override {
    std::string command = pipeline_steps::python_command_prefix() + " " + shell_single_quote(file.string());
    for (const auto& arg : args) command += " " + shell_single_quote(arg);
    command += " </dev/null 2>/dev/null";
    pipeline_steps::BashRunner bash = run_bash_door(services_->calls, run_);
    auto running = bash(std::move(command), file.parent_path(), std::chrono::seconds(5));
    const std::string result = co_await std::move(running);
    if (pipeline_steps::shell_timed_out(result) || pipeline_steps::shell_refused(result) ||
        pipeline_steps::shell_exit_code(result).value_or(1) != 0)
      co_return std::nullopt;
    co_return pipeline_steps::shell_output(result);
  }
  bool has_code_check() const override { return true; }
  asio::awaitable<std::optional<std::string>> code_check_file(fs::path file) override {
    auto work = [env = env_, file = std::move(file)]() -> std::optional<std::string> {
      const Env& node_env = node_env_of(env);
      const code_checks::CodeCheckServices services{node_env, node_script_parser()};
      const std::optional<code_checks::CodeCheckOutcome> outcome = code_checks::run_auto_code_checks(services, file);
      if (!outcome) return std::nullopt;
      return outcome->report;
    };
    auto checking = run_blocking_work(services_->node, std::move(work));
    std::optional<std::string> report = co_await std::move(checking);
    co_return report;
  }
  asio::awaitable<std::optional<run_gates::ScriptRunOutcome>> run_script(
      run_gates::ScriptRunRequest script) override {
    auto work = [node = services_->node, env = env_, run = run_, script = std::move(script)] {
      return run_finished_script(node, node_env_of(env), *run, script);
    };
    auto running = run_blocking_work(services_->node, std::move(work));
    std::optional<run_gates::ScriptRunOutcome> outcome = co_await std::move(running);
    co_return outcome;
  }
  // A deliverable that is not a page is checked and run in the shell sandbox (no network, its
  // own folder writable) when a stalled run is shipped on it.
  asio::awaitable<std::optional<kernel::NonwebRuns>> run_nonweb_checks(fs::path deliverable,
                                                                       std::string goal) override {
    auto work = [node = services_->node, env = env_, run = run_, deliverable = std::move(deliverable),
                 goal = std::move(goal)] {
      const Env& node_env = node_env_of(env);
      kernel::NonwebRunServices services{
          .checks = code_checks::CodeCheckServices{node_env, node_script_parser()},
          .limits = kernel::nonweb_run_limits(node_env)};
      if (sandbox::ShellSandbox* shell = node_shell_sandbox(node, node_env))
        services.sandbox = code_checks::shell_sandbox_wrap(*shell, run->account_id, node_env);
      return kernel::run_nonweb_checks(services, deliverable, goal);
    };
    auto running = run_blocking_work(services_->node, std::move(work));
    kernel::NonwebRuns runs = co_await std::move(running);
    co_return runs;
  }

 private:
  std::shared_ptr<OperatorServices> services_;
  std::shared_ptr<RunContext> run_;
  const Env* env_;
};

// The backend checks of a Node project beside the artifact, booted in the shell sandbox (no
// network) and asked: the run check at completion and the light look after a write.
class NodeBackendChecks final : public kernel::BackendChecks {
 public:
  explicit NodeBackendChecks(const KernelPortsInputs& in)
      : node_(in.services->node), run_(in.run), env_(in.services->env), checks_(in.checks) {}

  asio::awaitable<std::optional<std::string>> backend_run_check(fs::path folder, bool full) override {
    auto work = [node = node_, env = env_, run = run_, checks = checks_, full, folder = std::move(folder)] {
      return node_backend_run_check(node, node_env_of(env), run, folder, full, checks->probes());
    };
    auto booting = run_blocking_work(node_, std::move(work));
    std::optional<std::string> failure = co_await std::move(booting);
    co_return failure;
  }
  bool has_backend_evidence() const override { return true; }
  asio::awaitable<std::optional<kernel::BackendEvidence>> backend_evidence(fs::path folder) override {
    auto work = [node = node_, env = env_, run = run_, checks = checks_, folder = std::move(folder)] {
      return node_backend_evidence(node, node_env_of(env), run, folder, checks->probes());
    };
    auto booting = run_blocking_work(node_, std::move(work));
    std::optional<kernel::BackendEvidence> report = co_await std::move(booting);
    co_return report;
  }

 private:
  NodeReach node_;
  std::shared_ptr<RunContext> run_;
  const Env* env_;
  SharedBrowserChecks checks_;
};

// The files' history: the node's undo snapshot before the run writes, and the opt-in git
// checkpoint of a finished run's files, told on the run's panel.
class NodeFileHistory final : public kernel::FileHistory {
 public:
  NodeFileHistory(NodeReach node, std::shared_ptr<RunContext> run, const Env* env, UndoSnapshot undo)
      : node_(node), run_(std::move(run)), env_(env), undo_(std::move(undo)) {}

  asio::awaitable<std::optional<std::string>> take_undo_snapshot(std::vector<std::string> paths) override {
    if (!undo_) co_return std::nullopt;
    for (const auto& path : paths)
      log::out("[agent_kernel] taking undo snapshot for " + path + " (5s timeout)...");
    auto snapshotting = undo_(std::move(paths));
    std::optional<std::string> line = co_await std::move(snapshotting);
    co_return line;
  }
  asio::awaitable<std::string> git_checkpoint(std::string goal, std::vector<std::string> files) override {
    auto work = [env = env_, run = run_, goal = std::move(goal), files = std::move(files)] {
      const std::function<void(json)> to_panel = [run](json event) {
        if (run->events) run->events->emit(std::move(event));
      };
      return run_gates::git_auto_checkpoint(node_env_of(env), goal, files, to_panel);
    };
    auto committing = run_blocking_work(node_, std::move(work));
    std::string sentence = co_await std::move(committing);
    co_return sentence;
  }

 private:
  NodeReach node_;
  std::shared_ptr<RunContext> run_;
  const Env* env_;
  UndoSnapshot undo_;
};

// The completion reviewer and the build steerer over the node's agentic lane, their logs in the
// operator's data folder.
class NodeReviewers final : public kernel::KernelReviewers {
 public:
  NodeReviewers(const NodeReach& node, const fs::path& data_dir)
      : review_(node_review_lane(node, data_dir)), steer_(node_steerer_lane(node, data_dir)) {}
  asio::awaitable<kernel::CompletionReviewVerdict> review_completion(
      kernel::CompletionReviewInput in) override {
    if (!review_) return KernelReviewers::review_completion(std::move(in));
    return kernel::review_completion_agentic(*review_, std::move(in));
  }
  asio::awaitable<std::optional<kernel::SteerSuggestion>> steer_build(kernel::SteerInput in) override {
    if (!steer_) return KernelReviewers::steer_build(std::move(in));
    return kernel::ask_build_steerer(*steer_, std::move(in));
  }

 private:
  // The lanes live as long as the ports, so a question asked over one never outlives it.
  std::shared_ptr<kernel::ReviewLane> review_;
  std::shared_ptr<kernel::ReviewLane> steer_;
};

// The build yields to a chat reply when the broker asks its run (or the run it serves) to.
class NodeRunFlags final : public kernel::RunFlags {
 public:
  NodeRunFlags(const WorkBroker& broker, std::shared_ptr<RunContext> run)
      : broker_(broker), run_(std::move(run)) {}
  bool should_yield() override { return execute::broker_asks_run_to_yield(broker_, *run_); }

 private:
  const WorkBroker& broker_;
  std::shared_ptr<RunContext> run_;
};

}  // namespace

// The model call and the tool executor of the operator's services, the lane that serves the model
// and the context it reports, and the device around the run.
void add_model_ports(kernel::KernelPorts& ports, const KernelPortsInputs& in) {
  ports.env = in.services->env;
  ports.model = std::make_shared<NodeModelCall>(in.services, in.run);
  ports.tools = std::make_shared<NodeToolExecutor>(in.services);
  ports.lanes = std::make_shared<NodeLanes>(operator_state(in.state), in.services, in.request.model_port);
  ports.device = std::make_shared<NodeDeviceWatch>(in.state.world_sense_summary,
                                                   desktop::node_desktop(in.state), in.services, in.run);
}

// The page checks of the finished artifact through the browser checks.
void add_page_check_ports(kernel::KernelPorts& ports, const KernelPortsInputs& in) {
  ports.pages = std::make_shared<NodePageVerifiers>(in);
}

// The code checks of what the run wrote and the files' history.
void add_code_check_ports(kernel::KernelPorts& ports, const KernelPortsInputs& in) {
  ports.code = std::make_shared<NodeCodeChecks>(in.services, in.run);
  ports.history = std::make_shared<NodeFileHistory>(
      in.services->node, in.run, in.services->env,
      node_undo_snapshot(in.services->node, in.run, in.request.server_port));
}

// The backend checks of a Node project beside the artifact.
void add_backend_ports(kernel::KernelPorts& ports, const KernelPortsInputs& in) {
  ports.backend = std::make_shared<NodeBackendChecks>(in);
}

namespace {

// The node's stores as one run sees them: the starter's lists of the request, the answers'
// final reports, the run's evidence and notes, its resume row, the memory store, the learning
// store (the owner's runs only), the goal tree and ledger, the inbox, the steer queue and the
// incident log. A node without a database keeps only what lives in memory.
class NodeRunRecords final : public kernel::RunRecords {
 public:
  NodeRunRecords(std::shared_ptr<OperatorServices> services, OperatorRuns& runs,
                 std::shared_ptr<RunContext> run, std::string core_request,
                 std::optional<std::filesystem::path> notes)
      : services_(std::move(services)),
        runs_(runs),
        node_(services_->node),
        run_(std::move(run)),
        starter_key_(starter_request_key(core_request)),
        goal_key_(goal_root_hash(core_request)),
        notes_(std::move(notes)) {}

  std::vector<std::string> plan_steps() override { return starter().plan; }
  std::vector<std::string> expected_features() override { return starter().expected_features; }
  std::optional<json> kept_final_report(const std::string& answer) override {
    return runs_.final_reports.get(run_->account_id, answer);
  }
  // What a call left that can be checked again joins the run's evidence, and its notes.
  void record_evidence(const ArtifactHandle& handle) override {
    const std::optional<std::string> note = runs_.evidence.refresh(run_->run_id, handle);
    if (note && notes_) append_run_note(*notes_, "handle", *note);
  }
  std::optional<HandleRecheck> honesty_check() override { return runs_.evidence.recheck(run_->run_id); }
  // The checkpoint goes to the task's resume row, which the run claimed for its session.
  void save_checkpoint(const kernel::KernelCheckpoint& checkpoint) override {
    db::Database* database = node_.database();
    if (database == nullptr) return;
    db::ResumeCheckpoint row{.task_hash = operator_resume_key(run_->account_id, run_->core_request),
                             .session_id = std::string(text::trim(run_->session_key)),
                             .task = run_->core_request,
                             .phase = "execute",
                             .findings = checkpoint.findings,
                             .plan = checkpoint.plan,
                             .iterations = checkpoint.iteration,
                             .notes = checkpoint.notes,
                             .status = "active"};
    if (run_->conversation_id >= 1) row.conversation_id = run_->conversation_id;
    (void)db::save_operator_resume_state(*database, row);
  }
  void delete_resume_state() override {
    if (db::Database* database = node_.database())
      (void)db::clear_operator_resume_state(*database,
                                            operator_resume_key(run_->account_id, run_->core_request));
  }
  // The memories recalled for the goal from the operator's scope, as the run's account, off the io
  // threads (a recall may embed the query).
  boost::asio::awaitable<std::vector<json>> recall_memories(std::string goal) override {
    db::Database* database = node_.database();
    if (database == nullptr) co_return std::vector<json>{};
    auto recall = [database, run = run_, env = services_->env, clock = &node_.clock(),
                   goal = std::move(goal)] {
      RequestContext ctx;
      ctx.account_id = run->account_id;
      const db::MemoryAccess access{*database, &ctx, env ? env : &ProcessEnv::instance(), clock};
      Result<db::MemoryHits> hits = db::recall_operator_memories(access, "operator", goal);
      return hits ? std::move(*hits) : std::vector<json>{};
    };
    auto recalling = run_blocking_work(node_, std::move(recall));
    std::vector<json> hits = co_await std::move(recalling);
    co_return hits;
  }
  // The learning store is the device owner's: its lessons name the owner's earlier tasks, so only
  // the owner's runs are given them.
  std::vector<SessionLearning> load_lessons() override {
    db::Database* database = node_.database();
    if (database == nullptr || run_->account_id != kOwnerAccountId) return {};
    return load_learning_store(*database).learnings;
  }
  // The scaffold store is the run's account's own; its profiles are keyed by that account.
  std::optional<std::string> learned_scaffold_block(std::string_view goal) override {
    db::Database* database = node_.database();
    if (database == nullptr) return std::nullopt;
    return sivo::learning::personal_scaffold_block(*database, run_->account_id, goal);
  }
  // The goal tree and the ledger are kept under the hash of the task's core request.
  std::string goal_progress() override {
    return node_.database() ? run_gates::format_goal_progress_block(*node_.database(), goal_key_)
                            : std::string();
  }
  std::vector<std::string> take_inbox() override {
    return services_->stores ? services_->stores->take_inbox(services_->node, *run_)
                             : std::vector<std::string>{};
  }
  std::vector<std::string> take_steer_queue() override {
    db::Database* database = node_.database();
    if (database == nullptr || node_.auth == nullptr || run_->conversation_id <= 0) return {};
    return operator_::builder::take_steer_queue(*database, node_.auth->settings_locks, run_->account_id,
                                                run_->conversation_id);
  }
  // The operator's lessons go through its learning store; another scope's row is kept as the
  // device owner's memory of that agent.
  void store_learning_memory(std::string scope, std::string area, std::string line) override {
    if (scope == "operator") {
      if (services_->stores)
        services_->stores->store_learning(services_->node, run_->account_id, std::move(area), std::move(line));
      return;
    }
    db::Database* database = node_.database();
    if (database == nullptr || text::trim(line).empty()) return;
    auto saved = db::save_memory_entry(db::MemoryAccess{.db = *database, .clock = &node_.clock()},
                                       kOwnerAccountId, scope, std::nullopt, line, area, false);
    if (!saved) log::err("[agent_kernel] could not keep a " + scope + " memory: " + saved.error().message);
  }
  void store_event(const json& event) override {
    db::Database* database = node_.database();
    if (database == nullptr || node_.auth == nullptr) return;
    const std::string session(text::trim(run_->session_key));
    json payload = event;
    if (!session.empty() && payload.is_object() && !payload.contains("session_id"))
      payload["session_id"] = session;
    (void)db::save_operator_event(*database, run_->conversation_id, session, payload,
                                  db::operator_event_sinks(*database, *node_.auth->env));
  }
  void record_incident(const kernel::KernelIncident& incident) override {
    db::Database* database = node_.database();
    if (database == nullptr) return;
    const int64_t now_ms = unix_millis(node_.clock().system_now());
    // The trace goes into trace_ref, where the self-fix replay reads it.
    db::IncidentReport report{.kind = incident.kind,
                              .severity = incident.severity,
                              .source = incident.source,
                              .fingerprint = incident.fingerprint,
                              .title = incident.title,
                              .summary = incident.summary,
                              .trace_ref = incident.trace_path,
                              .project_dir = incident.project_dir};
    if (!incident.suggested_task.empty()) report.suggested_task = incident.suggested_task;
    (void)db::record_incident(*database, report, now_ms);
  }

 private:
  StarterLists starter() const {
    return runs_.starter.get(run_->account_id, starter_key_).value_or(StarterLists{});
  }

  std::shared_ptr<OperatorServices> services_;
  OperatorRuns& runs_;
  const NodeReach& node_;  // the node the table reaches
  std::shared_ptr<RunContext> run_;
  std::string starter_key_;
  std::string goal_key_;
  std::optional<std::filesystem::path> notes_;
};

}  // namespace

// The run's memory and records: the learning store, the plan and features registered at its
// start, its notes and evidence, its resume checkpoint, the person's inbox and steer queue, the
// memories recalled for the goal, its events and incidents.
void add_memory_ports(kernel::KernelPorts& ports, const KernelPortsInputs& in) {
  const std::string core = in.request.core_request.empty() ? in.request.task : in.request.core_request;
  ports.run_notes_file = current_run_notes_path(operator_runs(in.state), *in.run);
  ports.records = std::make_shared<NodeRunRecords>(in.services, operator_runs(in.state), in.run, core,
                                                   ports.run_notes_file);
}

// The run's surroundings: the completion reviewer and the build steerer, the page's photographs,
// the broker's yield, the node's clock and where traces go.
void add_run_ports(kernel::KernelPorts& ports, const KernelPortsInputs& in) {
  server::AppState& state = in.state;
  const std::shared_ptr<OperatorServices>& services = in.services;
  // The node's clock, and the node's own window between two routing-defect reports.
  ports.clock = state.auth.clock;
  ports.routing_defect_reported_at = &operator_state(state).routing_defect_reported_at;
  ports.reviewers = std::make_shared<NodeReviewers>(services->node, services->data_dir);
  ports.site_images = node_site_image_source(state, node_env_of(services->env), in.run);
  ports.flags = std::make_shared<NodeRunFlags>(operator_runs(state).broker, in.run);
  ports.local_data_dir = services->data_dir;
  if (!services->data_dir.empty()) ports.incidents_dir = services->data_dir / "incidents";
}

kernel::KernelPorts node_kernel_ports(const KernelPortsInputs& in) {
  kernel::KernelPorts ports;
  add_model_ports(ports, in);
  add_page_check_ports(ports, in);
  add_code_check_ports(ports, in);
  add_backend_ports(ports, in);
  add_memory_ports(ports, in);
  add_run_ports(ports, in);
  return ports;
}

std::optional<NodeRunReport> run_node_project_verifier(
    const OperatorServices& services, const std::shared_ptr<RunContext>& run, const fs::path& folder,
    const std::optional<code_checks::BackendRouteContract>& contract) {
  const Env& env = services.environment();
  const auto verify = node_backend_services(services.node, env, run, nullptr);
  if (!verify) return std::nullopt;
  const std::optional<code_checks::BackendVerdict> verdict =
      code_checks::run_backend_verifier(*verify, folder, true, contract);
  if (!verdict) return std::nullopt;
  log::out("[Operator] Node project run check in " + folder.string() + ": " +
           (!verdict->exercised ? "no runnable server"
            : verdict->ok       ? "passed"
                                : "FAILED"));
  return NodeRunReport{.ran = verdict->exercised, .ok = verdict->ok, .detail = verdict->detail};
}

}  // namespace sivo::operator_::builder
