#include "server/startup_continuity.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "db/stores/resume_candidates.h"
#include "server/app_state.h"
#include "server/daemon_record.h"

namespace sivo::server {

void mark_interrupted_runs(AppState& state) {
  if (!state.database) return;
  const auto rows = db::interrupt_active_resume_states(*state.database);
  if (rows.empty()) return;
  log::out(fmt::format(
      "[Operator] {} interrupted run(s) are resumable (re-submit the same task to continue):", rows.size()));
  for (size_t i = 0; i < rows.size() && i < 5; ++i)
    log::out(fmt::format("[Operator]   - phase={} iters={}: {}", rows[i].phase, rows[i].iterations,
                         text::utf8_prefix_chars(rows[i].task, 70)));
}

void resume_recent_interrupted_runs(AppState& state, uint16_t) {
  if (!state.database) return;
  std::vector<std::string> finished;
  std::vector<db::ResumeCandidate> candidates = db::select_resume_candidates(*state.database, &finished);
  for (const auto& task : finished)
    log::out(fmt::format("[Operator] restart-resume skipped: the run already finished ({})", task));
  state.resume_candidates.write(
      [&](std::vector<db::ResumeCandidate>& kept) { kept = std::move(candidates); });
}

void restart_autonomy_daemon(AppState& state) {
  if (!state.database) return;
  // The stored level alone decides: a daemon stopped by its route while the level stayed above
  // off runs again after a start, and the switch follows the level either way.
  if (!autonomy_enabled_in_settings(*state.database)) {
    write_autonomy_running(*state.database, false);
    return;
  }
  write_autonomy_running(*state.database, true);
  const auto now = static_cast<uint64_t>(std::max<int64_t>(0, state.auth.now_seconds()));
  state.daemon_state.write([&](DaemonState& daemon) {
    if (daemon.running) return;
    mark_daemon_started(daemon, now);
    daemon.last_check = now;
    save_daemon_state(*state.database, daemon);
  });
  log::out("[ZEVOZU] Daemon auto-started from saved autonomy settings");
}

void run_continuity_at_startup(const std::shared_ptr<AppState>& state, uint16_t port) {
  mark_interrupted_runs(*state);
  resume_recent_interrupted_runs(*state, port);
  restart_autonomy_daemon(*state);
}

}  // namespace sivo::server
