#include "server/auth/testing/auth_fixtures.h"

#include <nlohmann/json.hpp>

namespace sivo::server::auth::testing {

AuthFixture::AuthFixture() {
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

Router whoami_router() {
  Router router;
  MethodRouter methods;
  methods.get([](http::Request& request, AppState&) -> boost::asio::awaitable<http::Response> {
    co_return http::Response::json(200, dump_json(nlohmann::json{{"account", request.context.account_id}}));
  });
  router.add("/api/whoami", std::move(methods));
  return router;
}

}  // namespace sivo::server::auth::testing
