// What the learning route family uses of its node: the database holding the helper ledger, the
// settings locks that keep its read-change-write whole, the clock, the refresh of the node's copy
// of the ledger that helper callers consult, the sign-in limiter that counts a wrong owner password,
// and the blocking pool.
#pragma once

#include <atomic>
#include <functional>

#include "core/time.h"
#include "db/database.h"
#include "db/settings_document.h"
#include "http/blocking_pool.h"
#include "server/auth/auth_state.h"

namespace sivo::api::learning {

struct LearningDeps {
  db::Database* database;
  db::SettingsKeyLocks* locks;
  const Clock* clock;
  std::function<void()> refresh_helper_ledger;  // empty: the node keeps no copy
  server::auth::AuthState* auth;
  const std::atomic<http::BlockingPool*>* blocking_pool;
};

}  // namespace sivo::api::learning
