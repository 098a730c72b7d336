// The operator stores' seams wired to the workspace model: every saved operator event is traced
// and filed into its run's workspace, and every finished session closes its run there.
#pragma once

#include "core/env.h"
#include "db/database.h"
#include "db/stores/operator_events.h"
#include "db/stores/operator_sessions.h"

namespace sivo::db {

// Sinks for save_operator_event: traces under the database's folder (none for one in memory) and the workspace filing with the places from `env`. The database must outlive
// the sinks.
OperatorEventSinks operator_event_sinks(Database& db, const Env& env);

// The hook for finish_operator_session that closes the run into its workspace. The database must
// outlive the hook.
SessionFinishedHook workspace_finish_hook(Database& db, const Env& env);

}  // namespace sivo::db
