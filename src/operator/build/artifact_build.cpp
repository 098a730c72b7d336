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

// The backend verifier's services for a run: the node's sandbox (the account's own HOME inside
// it) and its private temporary root for the staged script; nothing without either. The node's
// browser probes give a run its permit and, in the full mode, the browser layer (their
// playwright-core folder, and Chromium's when it lies outside /usr, readable inside the sandbox).
// A run that passed is kept as the run's "backend boot and curl" check.
std::optional<checks::BackendVerifyServices> node_backend_services(server::AppState& state, const Env& env,
                                                                   const std::shared_ptr<RunContext>& run,
                                                                   verify::BrowserProbes* probes) {
  ToolExecutorServices tools = operator_tool_services(state, env, SystemClock::instance());
  if (tools.sandbox == nullptr || tools.data_dir.empty()) return std::nullopt;
  const auto temp_root = ensure_private_temp_root(tools.data_dir);
  if (!temp_root) return std::nullopt;
  std::optional<checks::BackendVerifyServices> verify;
  verify.emplace(env);
  std::vector<fs::path> readable;
  if (probes != nullptr) {
    readable.push_back(probes->config().modules_dir);
    const fs::path chromium = probes->config().chromium.parent_path();
    if (!chromium.empty() && chromium.lexically_relative("/usr").string().starts_with(".."))
      readable.push_back(chromium);
  }
  verify->sandbox = checks::shell_sandbox_wrap(*tools.sandbox, run->account_id, env, std::move(readable));
  verify->temp_dir = *temp_root;
  verify->probes = probes;
  verify->cancel = run->cancel_token();
  checks::read_backend_browser_waits(env, *verify);
  verify->record_pass = [&state, run](const checks::BackendVerdict& verdict) {
    refresh_artifact_handle(operator_runs(state).evidence, run->run_id,
                            CheckPassedHandle{"backend boot and curl", verdict.detail},
                            current_run_notes_path(state, *run));
  };
  return verify;
}

// The backend run check at completion: the failure text of a Node backend in the folder that was
// booted and did not work.
std::optional<std::string> node_backend_run_check(server::AppState& state, const Env& env,
                                                  const std::shared_ptr<RunContext>& run,
                                                  const fs::path& folder, bool full,
                                                  verify::BrowserProbes* probes) {
  if (!checks::has_node_project_files(folder)) return std::nullopt;
  const auto verify = node_backend_services(state, env, run, probes);
  if (!verify) return std::nullopt;
  return checks::backend_run_check_failure(*verify, folder, full);
}

// The light backend check after a write beside the artifact: the verifier's whole report, so the
// model is told whether a server was found, whether it runs, or why it failed.
std::optional<kernel::BackendEvidence> node_backend_evidence(server::AppState& state, const Env& env,
                                                             const std::shared_ptr<RunContext>& run,
                                                             const fs::path& folder,
                                                             verify::BrowserProbes* probes) {
  if (!checks::has_node_project_files(folder)) return std::nullopt;
  const auto verify = node_backend_services(state, env, run, probes);
  if (!verify) return std::nullopt;
  const auto verdict = checks::run_backend_verifier(*verify, folder, /*light=*/true, std::nullopt);
  if (!verdict) return std::nullopt;
  log::out("[agent_kernel] backend developer check for " + folder.string() + ": " +
           (!verdict->exercised ? "no runnable server"
            : verdict->ok       ? "runs"
                                : "FAILED"));
  return kernel::BackendEvidence{.ran = verdict->exercised, .ok = verdict->ok, .detail = verdict->detail};
}

kernel::PageCheckVerdict page_verdict_of(const CheckResult& result) {
  kernel::PageCheckVerdict verdict;
  if (result.passed()) {
    verdict.outcome = kernel::PageCheckVerdict::Outcome::passed;
  } else if (result.failed()) {
    verdict.outcome = kernel::PageCheckVerdict::Outcome::failed;
    verdict.errors.push_back(result.text);
  } else {
    verdict.reason = result.text;
  }
  verdict.screenshot = result.screenshot;
  return verdict;
}

// One run of a script the build finished, in the node's shell sandbox (its folder writable, no
// network) with the allow-listed environment, under the run's cancel; nothing when no sandbox
// can run it or it could not start.
std::optional<gates::ScriptRunOutcome> run_finished_script(server::AppState& state, const Env& env,
                                                           const RunContext& run,
                                                           const gates::ScriptRunRequest& script) {
  ToolExecutorServices tools = operator_tool_services(state, env, SystemClock::instance());
  if (tools.sandbox == nullptr) return std::nullopt;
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
  const checks::SandboxWrap wrap = checks::shell_sandbox_wrap(*tools.sandbox, run.account_id, env);
  const std::optional<ProcessSpec> sandboxed = wrap(spec, *spec.working_dir);
  if (!sandboxed) return std::nullopt;
  Result<ProcessOutcome> outcome = run_process(*sandboxed);
  if (!outcome || outcome->cancelled) return std::nullopt;
  return gates::ScriptRunOutcome{.timed_out = outcome->timed_out, .out = std::move(outcome->out)};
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

// The checks of one run: every play of a page also leaves the gameplay verifier's record of it on
// the run's panel, as it leaves it for the ship gate's evidence.
WebChecks with_gameplay_records(WebChecks checks, std::shared_ptr<RunContext> run) {
  if (!checks.gameplay || !checks.gameplay_record) return checks;
  checks.gameplay = [play = checks.gameplay, record = checks.gameplay_record, run = std::move(run)](
                        fs::path page,
                        std::shared_ptr<CancelToken> cancel) -> boost::asio::awaitable<CheckResult> {
    auto playing = play(page, std::move(cancel));
    CheckResult result = co_await std::move(playing);
    if (auto played = record(page); played && run->events)
      run->events->emit(verify::gameplay_record_event(*played));
    co_return result;
  };
  return checks;
}

}  // namespace

std::function<boost::asio::awaitable<BuildArtifactOutcome>(server::AppState&, BuildArtifactRequest)>
kernel_artifact_builder(PageCheck page_check, WebChecks node_checks) {
  return [page_check = std::move(page_check), node_checks = std::move(node_checks)](
             server::AppState& state,
             BuildArtifactRequest request) -> boost::asio::awaitable<BuildArtifactOutcome> {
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
    const WebChecks checks = with_gameplay_records(node_checks, run);
    kernel::KernelPorts ports;
    ports.env = services->env;
    ports.call_model = [&state, services, run](json body) {
      return services->call_model(state, run, std::move(body));
    };
    ports.execute_tool = [&state, services](std::shared_ptr<RunContext> call_run, std::string tool,
                                            json args) {
      return services->execute_tool(state, std::move(call_run), std::move(tool), std::move(args));
    };
    if (page_check)
      ports.check_page = gates::check_page_with_reuse([page_check, run](fs::path page, std::string asked) {
        return page_check(std::move(page), std::move(asked), run->run_id);
      });
    // The Python files the run wrote are compiled at completion on the blocking pool, with the
    // node's environment (PATH, SIVO_PYTHON) and the check's own time limit.
    const Env* env = services->env;
    // Each blocking work and its awaitable are named before they are awaited: g++ 12 destroys the
    // temporaries of a co_await expression twice.
    ports.compile_python = [&state, env](fs::path file) -> boost::asio::awaitable<std::string> {
      auto work = [env, file = std::move(file)] {
        const checks::CodeCheckServices checks{env != nullptr ? *env : ProcessEnv::instance()};
        return checks::run_py_compile_check(checks, file);
      };
      auto compiling = server::run_blocking_work(state, std::move(work));
      std::string verdict = co_await std::move(compiling);
      co_return verdict;
    };
    // The files the run wrote are checked at completion with the node's script parser.
    ports.parse_written_sources =
        [&state, env](std::vector<fs::path> files) -> boost::asio::awaitable<checks::SourceParseVerdict> {
      auto work = [&state, env, files = std::move(files)] {
        const Env& node_env = env != nullptr ? *env : ProcessEnv::instance();
        const ToolExecutorServices tools = operator_tool_services(state, node_env, SystemClock::instance());
        const checks::CodeCheckServices services{node_env, tools.script_parser};
        size_t checkable = 0;
        for (const auto& f : files)
          checkable += checks::is_node_check_path(f) || checks::is_script_check_path(f) ||
                       checks::is_json_check_path(f) || checks::is_html_check_path(f) ||
                       checks::is_css_check_path(f) || checks::is_shell_check_path(f);
        return checks::source_parse_verdict(checks::run_auto_checks_for_files(services, files), checkable);
      };
      auto checking = server::run_blocking_work(state, std::move(work));
      checks::SourceParseVerdict verdict = co_await std::move(checking);
      co_return verdict;
    };
    // The code-task harness over a folder: the run's written files choose the check (the project's
    // pytest when Python changed, node --check of each changed script otherwise), which runs
    // through the run's own bash tool and its sandbox.
    ports.code_task_harness = [&state, services,
                               run](fs::path folder) -> boost::asio::awaitable<std::pair<bool, std::string>> {
      branches::HarnessInputs in;
      in.changed = run->written_files.snapshot();
      in.project_root = std::move(folder);
      if (auto temp_root = ensure_private_temp_root(services->data_dir)) in.shim_root = *temp_root;
      branches::BashRunner bash = run_bash_door(state, run);
      auto harness = branches::run_code_task_harness(std::move(in), std::move(bash));
      const branches::HarnessResult result = co_await std::move(harness);
      co_return std::pair<bool, std::string>{result.passed, result.report};
    };
    // A Python file the run wrote is run where it lies through the run's own bash tool and its
    // sandbox, its errors left out of what it printed.
    ports.run_python_file =
        [&state, run](fs::path file,
                      std::vector<std::string> args) -> boost::asio::awaitable<std::optional<std::string>> {
      std::string command = branches::python_command_prefix() + " " + shell_single_quote(file.string());
      for (const auto& arg : args) command += " " + shell_single_quote(arg);
      command += " </dev/null 2>/dev/null";
      branches::BashRunner bash = run_bash_door(state, run);
      auto running = bash(std::move(command), file.parent_path(), std::chrono::seconds(5));
      const std::string result = co_await std::move(running);
      if (branches::shell_timed_out(result) || branches::shell_refused(result) ||
          branches::shell_exit_code(result).value_or(1) != 0)
        co_return std::nullopt;
      co_return branches::shell_output(result);
    };
    // A Node backend in the page's folder is booted in the shell sandbox (no network) and asked.
    ports.backend_run_check = [&state, env, run, probes = checks.probes](
                                  fs::path folder,
                                  bool full) -> boost::asio::awaitable<std::optional<std::string>> {
      auto work = [&state, env, run, probes, full, folder = std::move(folder)] {
        return node_backend_run_check(state, env != nullptr ? *env : ProcessEnv::instance(), run, folder,
                                      full, probes ? probes() : nullptr);
      };
      auto booting = server::run_blocking_work(state, std::move(work));
      std::optional<std::string> failure = co_await std::move(booting);
      co_return failure;
    };
    // The vision model's look at the screenshot the after-write render took: advice only.
    ports.review_screenshot = checks.review_screenshot;
    ports.backend_evidence =
        [&state, env, run, probes = checks.probes](
            fs::path folder) -> boost::asio::awaitable<std::optional<kernel::BackendEvidence>> {
      auto work = [&state, env, run, probes, folder = std::move(folder)] {
        return node_backend_evidence(state, env != nullptr ? *env : ProcessEnv::instance(), run, folder,
                                     probes ? probes() : nullptr);
      };
      auto booting = server::run_blocking_work(state, std::move(work));
      std::optional<kernel::BackendEvidence> report = co_await std::move(booting);
      co_return report;
    };
    // The finished-artifact battery's own checks: the render floor and the play probe through the
    // browser checks on the run's cancel, the code check and one sandboxed run of a finished script
    // on the blocking pool.
    // The render floor keeps its verdicts for the run's unchanged pages: the battery at every
    // completion claim and the loop bottom render a page once.
    if (checks.render)
      ports.render_page = render_with_reuse(
          [checks, run](fs::path page,
                        bool expects_canvas) -> boost::asio::awaitable<kernel::PageCheckVerdict> {
            auto rendering = checks.render(std::move(page), expects_canvas, false, std::string(), run->run_id,
                                           run->cancel_token());
            const CheckResult result = co_await std::move(rendering);
            co_return page_verdict_of(result);
          });
    if (checks.behavior)
      ports.check_behaviour =
          [checks, run](fs::path page, bool is_game) -> boost::asio::awaitable<kernel::PageCheckVerdict> {
        auto checking = checks.behavior(std::move(page), is_game, run->cancel_token());
        const CheckResult result = co_await std::move(checking);
        co_return page_verdict_of(result);
      };
    if (checks.gameplay)
      ports.play_page = [checks, run](fs::path page) -> boost::asio::awaitable<kernel::PageCheckVerdict> {
        auto playing = checks.gameplay(std::move(page), run->cancel_token());
        const CheckResult result = co_await std::move(playing);
        co_return page_verdict_of(result);
      };
    if (checks.behaviour_probe)
      ports.behaviour_page = [checks, run](fs::path page,
                                           std::string) -> boost::asio::awaitable<kernel::PageCheckVerdict> {
        auto probing = checks.behaviour_probe(std::move(page), run->cancel_token());
        const std::optional<std::string> reason = co_await std::move(probing);
        kernel::PageCheckVerdict verdict;
        verdict.outcome =
            reason ? kernel::PageCheckVerdict::Outcome::failed : kernel::PageCheckVerdict::Outcome::passed;
        if (reason) verdict.errors.push_back(*reason);
        co_return verdict;
      };
    ports.code_check_file = [&state,
                             env](fs::path file) -> boost::asio::awaitable<std::optional<std::string>> {
      auto work = [&state, env, file = std::move(file)]() -> std::optional<std::string> {
        const Env& node_env = env != nullptr ? *env : ProcessEnv::instance();
        const ToolExecutorServices tools = operator_tool_services(state, node_env, SystemClock::instance());
        const checks::CodeCheckServices services{node_env, tools.script_parser};
        const std::optional<checks::CodeCheckOutcome> outcome = checks::run_auto_code_checks(services, file);
        if (!outcome) return std::nullopt;
        return outcome->report;
      };
      auto checking = server::run_blocking_work(state, std::move(work));
      std::optional<std::string> report = co_await std::move(checking);
      co_return report;
    };
    ports.run_script = [&state, env, run](gates::ScriptRunRequest script)
        -> boost::asio::awaitable<std::optional<gates::ScriptRunOutcome>> {
      auto work = [&state, env, run, script = std::move(script)] {
        return run_finished_script(state, env != nullptr ? *env : ProcessEnv::instance(), *run, script);
      };
      auto running = server::run_blocking_work(state, std::move(work));
      std::optional<gates::ScriptRunOutcome> outcome = co_await std::move(running);
      co_return outcome;
    };
    // A deliverable that is not a page is checked and run in the shell sandbox (no network, its
    // own folder writable) when a stalled run is shipped on it.
    ports.run_nonweb_checks = [&state, env, run](
                                  fs::path deliverable,
                                  std::string goal) -> boost::asio::awaitable<kernel::NonwebRuns> {
      auto work = [&state, env, run, deliverable = std::move(deliverable), goal = std::move(goal)] {
        const Env& node_env = env != nullptr ? *env : ProcessEnv::instance();
        const ToolExecutorServices tools = operator_tool_services(state, node_env, SystemClock::instance());
        kernel::NonwebRunServices services{.checks = checks::CodeCheckServices{node_env, tools.script_parser},
                                           .limits = kernel::nonweb_run_limits(node_env)};
        if (tools.sandbox != nullptr)
          services.sandbox = checks::shell_sandbox_wrap(*tools.sandbox, run->account_id, node_env);
        return kernel::run_nonweb_checks(services, deliverable, goal);
      };
      auto running = server::run_blocking_work(state, std::move(work));
      kernel::NonwebRuns runs = co_await std::move(running);
      co_return runs;
    };
    ports.git_checkpoint = [&state, env, run](
                               std::string goal,
                               std::vector<std::string> files) -> boost::asio::awaitable<std::string> {
      auto work = [env, run, goal = std::move(goal), files = std::move(files)] {
        const std::function<void(json)> to_panel = [run](json event) {
          if (run->events) run->events->emit(std::move(event));
        };
        return gates::git_auto_checkpoint(env != nullptr ? *env : ProcessEnv::instance(), goal, files,
                                          to_panel);
      };
      auto committing = server::run_blocking_work(state, std::move(work));
      std::string sentence = co_await std::move(committing);
      co_return sentence;
    };
    ports.review_completion = node_completion_reviewer(state, services->data_dir);
    // The device's state for the goal message, read on the blocking pool.
    ports.world_sense = [&state]() -> boost::asio::awaitable<std::optional<std::string>> {
      auto work = [] { return summarize_world_sense("/proc", "/sys"); };
      auto sensing = server::run_blocking_work(state, std::move(work));
      std::optional<std::string> line = co_await std::move(sensing);
      co_return line;
    };
    // The finished page driven against its test-first acceptance properties by a test the model
    // writes, run in the run's sandbox without network.
    ports.run_acceptance_verifier = node_acceptance_verifier(state, run, model, checks);
    ports.steer_build = node_build_steerer(state, services->data_dir);
    // The operator's lessons go through its learning store; another scope's row is kept as the
    // device owner's memory of that agent.
    ports.store_learning_memory = [&state, services](std::string scope, std::string area, std::string line) {
      if (scope == "operator") {
        if (services->store_learning) services->store_learning(state, std::move(area), std::move(line));
        return;
      }
      if (!state.database || text::trim(line).empty()) return;
      auto saved = db::save_memory_entry(db::MemoryAccess{*state.database}, kOwnerAccountId, scope,
                                         std::nullopt, line, area, false);
      if (!saved) log::err("[agent_kernel] could not keep a " + scope + " memory: " + saved.error().message);
    };
    ports.site_images = node_site_image_source(state, env != nullptr ? *env : ProcessEnv::instance(), run);
    // The plan and the expected features the run registered for its request, and its notes file.
    {
      const std::string key =
          starter_request_key(request.core_request.empty() ? request.task : request.core_request);
      StarterStores* stores = &operator_runs(state).starter;
      const int64_t account = run->account_id;
      ports.plan_steps = [stores, account, key] {
        return stores->get(account, key).value_or(StarterLists{}).plan;
      };
      ports.expected_features = [stores, account, key] {
        return stores->get(account, key).value_or(StarterLists{}).expected_features;
      };
      ports.kept_final_report = [reports = &operator_runs(state).final_reports, account](
                                    const std::string& answer) { return reports->get(account, answer); };
      ports.run_notes_file = current_run_notes_path(state, *run);
      // What a call left that can be checked again joins the run's evidence, and its notes.
      ports.record_evidence = [&state, run, notes = ports.run_notes_file](const ArtifactHandle& handle) {
        const std::optional<std::string> note = operator_runs(state).evidence.refresh(run->run_id, handle);
        if (note && notes) append_run_note(*notes, "handle", *note);
      };
      // The checkpoint goes to the task's resume row, which the run claimed for its session.
      ports.save_checkpoint = [&state, run](const kernel::KernelCheckpoint& checkpoint) {
        if (!state.database) return;
        db::ResumeCheckpoint row{.task_hash = operator_resume_key(run->account_id, run->core_request),
                                 .session_id = std::string(text::trim(run->session_key)),
                                 .task = run->core_request,
                                 .phase = "execute",
                                 .findings = checkpoint.findings,
                                 .plan = checkpoint.plan,
                                 .iterations = checkpoint.iteration,
                                 .notes = checkpoint.notes,
                                 .status = "active"};
        if (run->conversation_id >= 1) row.conversation_id = run->conversation_id;
        (void)db::save_operator_resume_state(*state.database, row);
      };
      ports.delete_resume_state = [&state, run] {
        if (state.database)
          (void)db::clear_operator_resume_state(*state.database,
                                                operator_resume_key(run->account_id, run->core_request));
      };
      ports.honesty_refusal = [&state, run]() -> std::optional<std::string> {
        const std::optional<HandleRecheck> checked = operator_runs(state).evidence.recheck(run->run_id);
        if (!checked || checked->refusal.empty()) return std::nullopt;
        return checked->refusal;
      };
    }
    // The lane that serves the model and the context it reports; the artifact's content saved
    // with the node's own undo route, as the run's account, before anything writes it.
    if (services->resolve_model_port)
      ports.resolve_model_port = [&state, services](std::string name, uint16_t port) {
        return services->resolve_model_port(state, std::move(name), port);
      };
    ports.lane_context_slots = [&state](uint16_t port) -> boost::asio::awaitable<uint32_t> {
      if (!state.lanes || port == 0) co_return 0;
      auto work = [&state, port] {
        return lanes::probe_llama_slots(state.lanes->api_keys, port).value_or(0);
      };
      auto probing = server::run_blocking_work(state, std::move(work));
      const uint32_t slots = co_await std::move(probing);
      co_return slots;
    };
    ports.take_undo_snapshot = node_undo_snapshot(state, run, request.server_port);
    ports.take_inbox = [&state, services, run] {
      return services->take_inbox ? services->take_inbox(state, *run) : std::vector<std::string>{};
    };
    // The build yields to a chat reply when the broker asks its run (or the run it serves) to.
    ports.should_yield = [&state, run] { return execute::broker_asks_run_to_yield(state, *run); };
    // The compaction budget reads the window the operator's lane reported.
    ports.compaction_source = [&state, port = request.model_port] {
      return execute::lane_compaction_source(state, port);
    };
    ports.local_data_dir = services->data_dir;
    if (!services->data_dir.empty()) ports.incidents_dir = services->data_dir / "incidents";
    if (state.database) {
      db::Database* database = state.database.get();
      ports.store_event = [database, run](const json& event) {
        const std::string session(text::trim(run->session_key));
        json payload = event;
        if (!session.empty() && payload.is_object() && !payload.contains("session_id"))
          payload["session_id"] = session;
        (void)db::save_operator_event(*database, run->conversation_id, session, payload);
      };
      // The memories recalled for the goal from the operator's scope, as the run's account, off
      // the io threads (a recall may embed the query).
      ports.recall_memories = [&state, database, run, env = services->env](
                                  std::string goal) -> boost::asio::awaitable<std::vector<json>> {
        auto recall = [database, run, env, goal = std::move(goal)] {
          RequestContext ctx;
          ctx.account_id = run->account_id;
          const db::MemoryAccess access{*database, &ctx, env ? env : &ProcessEnv::instance()};
          Result<db::MemoryHits> hits = db::recall_operator_memories(access, "operator", goal);
          return hits ? std::move(*hits) : std::vector<json>{};
        };
        auto recalling = server::run_blocking_work(state, std::move(recall));
        std::vector<json> hits = co_await std::move(recalling);
        co_return hits;
      };
      // The learning store is the device owner's: its lessons name the owner's earlier tasks, so
      // only the owner's runs are given them.
      if (run->account_id == kOwnerAccountId)
        ports.load_lessons = [database] { return load_learning_store(*database).learnings; };
      // The goal tree and the ledger are kept under the hash of the task's core request.
      ports.goal_progress =
          [database,
           key = goal_root_hash(request.core_request.empty() ? request.task : request.core_request)] {
            return gates::format_goal_progress_block(*database, key);
          };
      db::SettingsKeyLocks* locks = &state.auth.settings_locks;
      ports.take_steer_queue = [database, locks, run] {
        return run->conversation_id > 0
                   ? take_steer_queue(*database, *locks, run->account_id, run->conversation_id)
                   : std::vector<std::string>{};
      };
      ports.record_incident = [database](const kernel::KernelIncident& incident) {
        const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
        std::string detail = incident.summary;
        if (incident.trace_path) detail += " Trace: " + *incident.trace_path;
        db::record_incident(*database, incident.source, incident.severity, incident.kind,
                            incident.fingerprint, incident.title, detail, incident.project_dir,
                            incident.suggested_task, now_ms);
      };
    }
    // The page build loop's ports: the browser checks on the run's cancel, the run's model call
    // and its panel.
    WebRepairPorts web;
    if (checks.render && checks.gameplay) {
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
    }
    const RequestRead read = run->request_read();
    PageBuildRequest page_request{
        .task = request.task,
        .model = model,
        .target = target.value_or(request.build_dir / "index.html"),
        .is_game = page_request_is_game(request.task, read.makes),
        .expect_canvas = page_build_expects_canvas(read, page_request_is_game(request.task, read.makes)),
        .budget = walkthrough_build_budget(services->env ? *services->env : ProcessEnv::instance()),
        .walk_repair_limit =
            walkthrough_repair_limit(services->env ? *services->env : ProcessEnv::instance())};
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
    auto page_result = [](const PageBuildOutcome& page, uint32_t turns) {
      OperatorResult result;
      result.status = page.status;
      result.summary = page.summary;
      result.files_changed = page.touched_files;
      result.iterations = turns;
      return result;
    };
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
  };
}

std::optional<NodeRunReport> run_node_project_verifier(
    server::AppState& state, const std::shared_ptr<RunContext>& run, const fs::path& folder,
    const std::optional<checks::BackendRouteContract>& contract) {
  std::shared_ptr<OperatorServices> services = operator_services(state);
  const Env& env = services->env ? *services->env : ProcessEnv::instance();
  const auto verify = node_backend_services(state, env, run, nullptr);
  if (!verify) return std::nullopt;
  const std::optional<checks::BackendVerdict> verdict =
      checks::run_backend_verifier(*verify, folder, true, contract);
  if (!verdict) return std::nullopt;
  log::out("[Operator] Node project run check in " + folder.string() + ": " +
           (!verdict->exercised ? "no runnable server"
            : verdict->ok       ? "passed"
                                : "FAILED"));
  return NodeRunReport{.ran = verdict->exercised, .ok = verdict->ok, .detail = verdict->detail};
}

}  // namespace sivo::operator_::build
