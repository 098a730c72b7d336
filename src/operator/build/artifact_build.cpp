#include "operator/build/artifact_build.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "core/log.h"
#include "core/text.h"
#include "db/stores/incidents.h"
#include "db/stores/operator_events.h"
#include "operator/build/steer_queue_store.h"
#include "operator/build/steer_queue_store.h"
#include "operator/gates/page_check_reuse.h"
#include "operator/gates/ship_gate_restore.h"
#include "operator/kernel/file_change.h"
#include "server/app_state.h"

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
kernel_artifact_builder(PageCheck page_check) {
  return [page_check = std::move(page_check)](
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
    const fs::path target = artifact_target_path(request);
    if (!is_page_name(target))
      co_return BuildArtifactOutcome{.cannot_run =
                                         "fresh full-file artifact authoring supports HTML files only"};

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
    if (services->take_user_updates)
      ports.take_user_updates = [&state, services, run] { return services->take_user_updates(state, *run); };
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
    kernel::KernelRequest kernel_request{.run = run,
                                         .raw_goal = request.task,
                                         .model = model,
                                         .primary_artifact = target,
                                         .model_port = request.model_port,
                                         .app_port = request.server_port};
    kernel::KernelOutcome outcome = co_await run_kernel_build(ports, std::move(kernel_request), target);
    co_return BuildArtifactOutcome{.result = kernel_result(outcome)};
  };
}

}  // namespace sivo::operator_::build
