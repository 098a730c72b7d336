#include "server/startup_continuity.h"

#include "server/app_state.h"

namespace sivo::server {

void mark_interrupted_runs(AppState&) {}
void resume_recent_interrupted_runs(AppState&, uint16_t) {}
void restart_autonomy_daemon(AppState&) {}

void run_continuity_at_startup(const std::shared_ptr<AppState>& state, uint16_t port) {
  mark_interrupted_runs(*state);
  resume_recent_interrupted_runs(*state, port);
  restart_autonomy_daemon(*state);
}

}  // namespace sivo::server
