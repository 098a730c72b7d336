// Start-up pruning: the four housekeeping steps that run before anything is served (change-log
// retention, unseen-device reap, empty-conversation prune, missed one-off tasks). Each step is a
// named function that does nothing; prune_at_startup runs them in their order.
#pragma once

#include "core/env.h"

namespace sivo::db {
class Database;
}

namespace sivo::server {

void prune_at_startup(db::Database& db, const Env& env);

void prune_sync_log(db::Database& db, const Env& env);
void reap_unseen_devices(db::Database& db, const Env& env);
void prune_empty_conversations(db::Database& db, const Env& env);
void disable_missed_one_off_tasks(db::Database& db);

}  // namespace sivo::server
