// Test helpers for accounts and tokens: an application state over a real database file with a
// signing secret, a local key, a manual clock and a blocking pool of its own, and a router whose one
// protected route echoes the account the request ran under.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "core/json.h"
#include "core/time.h"
#include "http/blocking_pool.h"
#include "server/app_state.h"
#include "server/router.h"
#include "server/testing/server_fixtures.h"

namespace sivo::server::auth::testing {

using server::testing::TempDir;

inline constexpr std::string_view kTestSecret = "test-secret-for-signing-0123456789";
inline constexpr std::string_view kTestLocalKey =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct AuthFixture {
  TempDir dir;
  ManualClock clock;
  std::shared_ptr<AppState> state;
  // Handlers hand their database and Argon2 work to it, as they do on the server's runtime. It is
  // declared after the state so that it is destroyed first: its destructor joins the jobs still
  // running (a sign-in's discovery sync goes on after the answer), which read the state.
  http::BlockingPool blocking{"sivo-test-block", 1 << 20, 4, {}};

  AuthFixture();
  // The state forgets the pool before the pool goes, so nothing the state's end runs reaches it.
  ~AuthFixture() { state->blocking_pool = nullptr; }
  db::Database& db() { return *state->database; }
  int64_t now() const { return unix_seconds(clock.system_now()); }
};

// GET /api/whoami answers {"account": the request's account}; it sits under a protected prefix.
Router whoami_router();

}  // namespace sivo::server::auth::testing
