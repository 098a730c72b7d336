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
  // Handlers hand their database and Argon2 work to it, as they do on the server's runtime.
  http::BlockingPool blocking{"sivo-test-block", 1 << 20, 4, {}};
  std::shared_ptr<AppState> state;

  AuthFixture() {
    auto init_db = server::testing::open_db(dir.file("sivora.db"));
    AppStateInit init;
    init.device_id = "dev-1";
    init.device_name = "Test Box";
    init.database = std::move(init_db);
    init.jwt_secret = std::string(kTestSecret);
    init.local_key = std::string(kTestLocalKey);
    state = std::make_shared<AppState>(std::move(init));
    state->auth.clock = &clock;
    state->blocking_pool = &blocking;
  }
  db::Database& db() { return *state->database; }
  int64_t now() const { return unix_seconds(clock.system_now()); }
};

// GET /api/whoami answers {"account": the request's account}; it sits under a protected prefix.
inline Router whoami_router() {
  Router router;
  MethodRouter methods;
  methods.get([](http::Request& request, AppState&) -> boost::asio::awaitable<http::Response> {
    co_return http::Response::json(200, dump_json(nlohmann::json{{"account", request.context.account_id}}));
  });
  router.add("/api/whoami", std::move(methods));
  return router;
}

}  // namespace sivo::server::auth::testing
