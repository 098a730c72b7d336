#include "background/project_work.h"

#include "background/project_checks.h"
#include "chat/state/chat_state.h"
#include "db/settings_store.h"
#include "lanes/lane_runtime_state.h"
#include "server/app_state.h"
#include "server/daemon_record.h"
#include "server/notification_queue.h"

namespace sivo::background {

using nlohmann::json;

autonomy::ProjectServices project_services(server::AppState& state, const RequestContext& ctx) {
  return autonomy::ProjectServices{*state.database, ctx, *state.auth.clock, *state.auth.env,
                                   state.project_locks};
}

std::optional<json> tick_long_horizon(server::AppState& state, const RequestContext& ctx, bool force) {
  if (!state.database) return std::nullopt;
  const auto now = static_cast<uint64_t>(std::max<int64_t>(0, state.auth.now_seconds()));
  if (force) {
    state.daemon_state.write([&](server::DaemonState& daemon) {
      if (daemon.running) return;
      server::mark_daemon_started(daemon, now);
      server::write_autonomy_running(*state.database, true);
    });
  } else if (!state.daemon_state.read([](const server::DaemonState& d) { return d.running; })) {
    return std::nullopt;
  }
  const server::DaemonState daemon = state.daemon_state.snapshot();
  const auto last_run = [&daemon](const std::string& key) -> std::optional<uint64_t> {
    const auto it = daemon.task_last_run.find(key);
    if (it == daemon.task_last_run.end()) return std::nullopt;
    return it->second;
  };
  auto ticked = autonomy::run_long_horizon_tick(project_services(state, ctx), force, last_run);
  if (!ticked) return std::nullopt;
  const std::string key = autonomy::tick_key(ticked->value("project_id", ""));
  state.daemon_state.write([&](server::DaemonState& d) {
    d.tasks_executed += 1;
    d.last_check = now;
    d.task_last_run[key] = now;
    server::save_daemon_state(*state.database, d);
  });
  return ticked;
}

void evaluate_project_phase(server::AppState& state, const RequestContext& ctx) {
  if (!state.database) return;
  std::shared_ptr<lanes::WorkAdmission> admission = sivo::chat::chat_state(state).work_admission(state);
  const autonomy::PhaseJudge judge = [&state, admission](const std::string& system,
                                                         const std::string& user) -> std::optional<std::string> {
    const context::MessageList messages{json{{"role", "system"}, {"content", system}},
                                        json{{"role", "user"}, {"content", user}}};
    auto reply = admission->schedule_background_call(*state.http_client, messages, 0.0, 40,
                                                     state.lanes ? state.lanes->ports.main : 0,
                                                     std::chrono::seconds(8));
    if (!reply) return std::nullopt;
    return *reply;
  };
  const int64_t account = ctx.account_id;
  const auto notify = [&state, account](const std::string& text) {
    server::push_notification(state, account, "mission_complete", text);
  };
  autonomy::evaluate_autonomy_phase(project_services(state, ctx), sandboxed_check_runner(state, account), judge,
                                    notify);
}

}  // namespace sivo::background
