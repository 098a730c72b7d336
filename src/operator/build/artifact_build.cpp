#include "operator/build/artifact_build.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "core/log.h"
#include "core/private_temp.h"
#include "core/text.h"
#include "core/time.h"
#include "db/stores/incidents.h"
#include "db/stores/operator_events.h"
#include "operator/build/page_build_loop.h"
#include "operator/build/steer_queue_store.h"
#include "operator/checks/auto_checks.h"
#include "operator/checks/backend_verify.h"
#include "operator/checks/tool_checks.h"
#include "operator/gates/git_checkpoint.h"
#include "operator/gates/page_check_reuse.h"
#include "operator/gates/ship_gate_restore.h"
#include "operator/kernel/file_change.h"
#include "operator/model/app_tool_services.h"
#include "operator/run/request_text.h"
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

// The backend run check with the node's sandbox (the account's own HOME inside it) and its private
// temporary root for the staged script; nothing without either.
std::optional<std::string> node_backend_run_check(server::AppState& state, const Env& env, int64_t account_id,
                                                  const fs::path& folder) {
  if (!checks::has_node_project_files(folder)) return std::nullopt;
  ToolExecutorServices tools = operator_tool_services(state, env, SystemClock::instance());
  if (tools.sandbox == nullptr || tools.data_dir.empty()) return std::nullopt;
  const auto temp_root = ensure_private_temp_root(tools.data_dir);
  if (!temp_root) return std::nullopt;
  checks::BackendVerifyServices verify{env};
  verify.sandbox = checks::shell_sandbox_wrap(*tools.sandbox, account_id, env);
  verify.temp_dir = *temp_root;
  return checks::backend_run_check_failure(verify, folder);
}

}  // namespace

bool clean_build_loop_flag(const Env& env) {
  auto v = env.get("SIVO_CLEAN_BUILD_LOOP");
  if (!v) return true;
  const std::string w = text::ascii_lower(text::trim(*v));
  return !(w == "0" || w == "false" || w == "off" || w == "no");
}

bool mentions_combat(std::string_view text) {
  const std::string lower = text::ascii_lower(text);
  for (std::string_view word : {"fighter", "fighting", "arena", "combat", "battle", "attack", "enemy",
                                "opponent", "health", "shooter"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

bool is_model_directed_incomplete(std::string_view text) {
  return text.starts_with("MODEL_DIRECTED_BUILD_INCOMPLETE:");
}

fs::path artifact_target_path(const BuildArtifactRequest& request) {
  for (const auto& name : request.named_outputs) {
    const fs::path p(name);
    if (!is_page_name(p)) continue;
    return p.is_absolute() ? p : request.build_dir / p;
  }
  return request.build_dir / "index.html";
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

std::function<boost::asio::awaitable<BuildArtifactOutcome>(server::AppState&, BuildArtifactRequest)>
kernel_artifact_builder(PageCheck page_check, WebChecks checks) {
  return [page_check = std::move(page_check), checks = std::move(checks)](
             server::AppState& state,
             BuildArtifactRequest request) -> boost::asio::awaitable<BuildArtifactOutcome> {
    std::shared_ptr<OperatorServices> services = operator_services(state);
    if (!request.run) co_return BuildArtifactOutcome{.cannot_run = "the build has no run"};
    if (request.run->is_cancelled())
      co_return BuildArtifactOutcome{.cannot_run = std::string(kernel::kBuildCancelled)};
    std::string model(text::trim(request.model));
    if (model.empty() && services->select_model) model = services->select_model(state, *request.run);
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
    kernel::KernelPorts ports;
    ports.env = services->env;
    ports.call_model = [&state, services, run](json body) {
      return services->call_model(state, run, std::move(body));
    };
    ports.execute_tool = [&state, services](std::shared_ptr<RunContext> call_run, std::string tool,
                                            json args) {
      return services->execute_tool(state, std::move(call_run), std::move(tool), std::move(args));
    };
    ports.check_page = gates::check_page_with_reuse(page_check);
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
    // A Node backend in the page's folder is booted in the shell sandbox (no network) and asked.
    ports.backend_run_check = [&state, env,
                               run](fs::path folder) -> boost::asio::awaitable<std::optional<std::string>> {
      auto work = [&state, env, run, folder = std::move(folder)] {
        return node_backend_run_check(state, env != nullptr ? *env : ProcessEnv::instance(), run->account_id,
                                      folder);
      };
      auto booting = server::run_blocking_work(state, std::move(work));
      std::optional<std::string> failure = co_await std::move(booting);
      co_return failure;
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
    ports.take_inbox = [&state, services, run] {
      return services->take_inbox ? services->take_inbox(state, *run) : std::vector<std::string>{};
    };
    // The build yields to a chat reply when the broker asks its run (or the run it serves) to.
    ports.should_yield = [&state, run] {
      uint64_t ticket = run->broker_ticket.load();
      for (const RunContext* up = run->parent.get(); ticket == 0 && up != nullptr; up = up->parent.get())
        ticket = up->broker_ticket.load();
      return operator_runs(state).broker.should_yield(ticket);
    };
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
      const std::string request_text = request.core_request.empty() ? request.task : request.core_request;
      web.render = [checks, run, request_text](fs::path page, bool expect_canvas, bool gate) {
        return checks.render(std::move(page), expect_canvas, gate, request_text, run->cancel_token());
      };
      web.gameplay = [checks, run](fs::path page) {
        return checks.gameplay(std::move(page), run->cancel_token());
      };
      if (checks.walk)
        web.walk = [checks, run](fs::path page) { return checks.walk(std::move(page), run->cancel_token()); };
      web.call_model = [&state, services, run](json body) {
        return services->call_model(state, run, std::move(body));
      };
      web.emit = [run](json event) {
        if (run->events) run->events->emit(std::move(event));
      };
      web.cancel = run->cancel_token();
      web.env = services->env;
    }
    const RequestRead read = run->request_read();
    PageBuildRequest page_request{.task = request.task,
                                  .model = model,
                                  .target = target.value_or(request.build_dir / "index.html"),
                                  .is_game = page_request_is_game(request.task, read.makes)};
    auto page_result = [](const PageBuildOutcome& page, uint32_t turns) {
      OperatorResult result;
      result.status = page.status;
      result.summary = page.summary;
      result.files_changed = page.touched_files;
      result.iterations = turns;
      return result;
    };
    if (page_target && !request.kernel_route && web.render &&
        !clean_build_loop_flag(services->env ? *services->env : ProcessEnv::instance())) {
      PageBuildOutcome page = co_await run_walkthrough_build(web, page_request);
      co_return BuildArtifactOutcome{.result = page_result(page, page.steps_total)};
    }
    kernel::KernelRequest kernel_request{.run = run,
                                         .raw_goal = request.task,
                                         .model = model,
                                         .primary_artifact = target,
                                         .model_port = request.model_port,
                                         .app_port = request.server_port};
    kernel::KernelOutcome outcome = co_await run_kernel_build(ports, std::move(kernel_request), target);
    if (page_target && web.render && page_request.is_game && outcome.status == "done") {
      PageBuildOutcome page = co_await finish_page_build(web, page_request, outcome.text);
      for (const auto& f : outcome.touched_files)
        if (std::find(page.touched_files.begin(), page.touched_files.end(), f) == page.touched_files.end())
          page.touched_files.push_back(f);
      co_return BuildArtifactOutcome{.result = page_result(page, outcome.turns)};
    }
    co_return BuildArtifactOutcome{.result = kernel_result(outcome)};
  };
}

}  // namespace sivo::operator_::build
