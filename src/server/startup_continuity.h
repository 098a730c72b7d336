// Run continuity at start-up: the last steps of the server start before the server thread exists.
// Checkpointed operator runs left active are marked interrupted and listed, the recent ones that
// have not finished are handed to the restart-resume task (which queues them once the node
// serves), and the autonomy daemon is switched back on when the saved settings ask for it.
#pragma once

#include <cstdint>
#include <memory>

namespace sivo::server {

struct AppState;

void run_continuity_at_startup(const std::shared_ptr<AppState>& state, uint16_t port);

void mark_interrupted_runs(AppState& state);
// Chooses the resume candidates (dropping those whose run already finished) and keeps them in the
// state for the restart-resume task.
void resume_recent_interrupted_runs(AppState& state, uint16_t port);
void restart_autonomy_daemon(AppState& state);

}  // namespace sivo::server
