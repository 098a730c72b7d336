#include "server/startup_pruning.h"

namespace sivo::server {

void prune_sync_log(db::Database&, const Env&) {}
void reap_unseen_devices(db::Database&, const Env&) {}
void prune_empty_conversations(db::Database&, const Env&) {}
void disable_missed_one_off_tasks(db::Database&) {}

void prune_at_startup(db::Database& db, const Env& env) {
  prune_sync_log(db, env);
  reap_unseen_devices(db, env);
  prune_empty_conversations(db, env);
  disable_missed_one_off_tasks(db);
}

}  // namespace sivo::server
