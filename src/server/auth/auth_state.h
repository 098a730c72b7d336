// The process-wide values of accounts and tokens that the application state holds: the rate
// limiter of the account layer, the sign-in limiter, and the clock and environment they read
// (replaceable by tests). The signing secret and the local key sit beside it in the state.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/env.h"
#include "core/time.h"
#include "db/settings_document.h"
#include "server/auth/rate_limiter.h"
#include "server/auth/sign_in_limiter.h"

namespace sivo::server::auth {

struct AuthState {
  RateLimiter rate_limiter;
  SignInLimiter sign_in_limiter;
  // The node's clock (a test's ManualClock); not const, since calls that wait sleep on it.
  Clock* clock = &SystemClock::instance();
  const Env* env = &ProcessEnv::instance();
  // One lock per (account, settings key) for the account records kept as one JSON document each
  // (`account_profiles`, `account_invites`, `orgs`, `connections`): every read-change-write of one
  // holds it, so concurrent changes all survive.
  db::SettingsKeyLocks settings_locks;

  int64_t now_seconds() const { return unix_seconds(clock->system_now()); }
  int64_t now_millis() const { return unix_millis(clock->system_now()); }
};

}  // namespace sivo::server::auth
