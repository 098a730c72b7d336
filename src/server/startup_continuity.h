// Run continuity at start-up: the last steps of the server start before the server thread exists.
// Operator runs left active are marked interrupted, recent ones are handed to the restart-resume
// thread, and the autonomy daemon is switched back on when the settings ask for it. Not built
// yet: each step is a named function that does nothing; run_continuity_at_startup runs them in
// their order.
#pragma once

#include <cstdint>
#include <memory>

namespace sivo::server {

struct AppState;

void run_continuity_at_startup(const std::shared_ptr<AppState>& state, uint16_t port);

void mark_interrupted_runs(AppState& state);
// Chooses the resume candidates, drops those whose run already finished, and starts the
// restart-resume thread when any remain.
void resume_recent_interrupted_runs(AppState& state, uint16_t port);
void restart_autonomy_daemon(AppState& state);

}  // namespace sivo::server
