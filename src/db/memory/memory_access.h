// MemoryAccess: what every memory store operation runs with: the database, the request or task it
// acts for (its account is "the current account"; none means the owner, as during start-up), and
// the environment that steers embeddings (read on every use), and the clock that recency and
// the recall's time budget are read on.
#pragma once

#include <cstdint>

#include "core/env.h"
#include "core/request_context.h"
#include "core/time.h"
#include "db/database.h"

namespace sivo::db {

struct MemoryAccess {
  Database& db;
  const RequestContext* ctx = nullptr;
  const Env* env = &ProcessEnv::instance();
  const Clock* clock = &SystemClock::instance();

  int64_t current_account() const { return current_account_id(ctx); }
  // Account 1 stands for the current account.
  int64_t resolve(int64_t account_id) const { return resolve_account_id(account_id, ctx); }
};

}  // namespace sivo::db
