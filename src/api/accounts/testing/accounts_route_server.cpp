#include "api/accounts/testing/accounts_route_server.h"

#include "api/accounts/routes.h"
#include "api/family_deps.h"

namespace sivo::api::accounts::testing {

server::testing::TestServer& AccountsRouteServer::server() {
  if (!server_) {
    server::Router router;
    server::add_routes(router, routes(accounts_deps(*f.state)));
    server_.emplace(std::move(router), f.state);
  }
  return *server_;
}

std::pair<int, nlohmann::json> AccountsRouteServer::call(const std::string& method, const std::string& path,
                                                         const nlohmann::json& body, std::optional<std::string> token) {
  http::Headers headers;
  if (!token)
    headers.add("x-sivo-local-key", std::string(server::auth::testing::kTestLocalKey));
  else if (!token->empty())
    headers.add("Authorization", "Bearer " + *token);
  std::string text;
  if (!body.is_null()) {
    headers.add("Content-Type", "application/json");
    text = body.dump();
  }
  auto reply = server().send(method, path, std::move(headers), std::move(text));
  return {reply.status, nlohmann::json::parse(reply.body, nullptr, false)};
}

}  // namespace sivo::api::accounts::testing
