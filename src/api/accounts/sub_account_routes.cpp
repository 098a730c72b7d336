#include "api/accounts/sub_account_routes.h"

#include <nlohmann/json.hpp>
#include <variant>
#include <vector>

#include "api/accounts/request_body.h"
#include "api/common/path_id.h"
#include "api/common/route_deps.h"
#include "db/settings_store.h"
#include "db/stores/sub_accounts.h"
#include "server/auth/account_profiles.h"
#include "server/auth/token_checks.h"
#include "server/blocking_work.h"

namespace sivo::api::accounts {
namespace auth = server::auth;
namespace {

Result<std::vector<db::SubAccountRow>> list_sub_accounts(const AccountsDeps& deps,
                                                         const http::Request& request) {
  return db::list_sub_account_rows(*deps.database, current_account_id(&request.context));
}

// A sub-account as the account routes show it: its listing row with the profile that the current
// account keeps for it laid over.
nlohmann::json render(const AccountsDeps& deps, const http::Request& request, const db::SubAccountRow& row) {
  const nlohmann::json user = {{"added_at", row.added_at}, {"id", row.id}, {"username", row.username}};
  return auth::user_to_json(*deps.database, &request.context, user);
}

Result<nlohmann::json> rendered_sub_accounts(const AccountsDeps& deps, const http::Request& request) {
  auto rows = list_sub_accounts(deps, request);
  if (!rows) return std::unexpected(rows.error());
  nlohmann::json list = nlohmann::json::array();
  for (const auto& row : *rows) list.push_back(render(deps, request, row));
  return list;
}

http::Response account_me(http::Request& request, const AccountsDeps& deps) {
  // The name comes from a valid token or the owner's own machine, never from locality alone.
  const auto name = auth::request_user_name(deps.keys(), request);
  if (!name) return auth::auth_required_response();
  const std::string email =
      db::get_setting(*deps.database, &request.context, kOwnerAccountId, "email").value_or("");
  nlohmann::json subs = rendered_sub_accounts(deps, request).value_or(nlohmann::json::array());
  // "member" is the role the user list gives every account but the owner's.
  return json_response(200,
                       {{"account_type", auth::is_owner_request(deps.keys(), request) ? "owner" : "member"},
                        {"email", email},
                        {"id", current_account_id(&request.context)},
                        {"sub_accounts", std::move(subs)},
                        {"username", *name}});
}

http::Response sub_accounts(http::Request& request, const AccountsDeps& deps) {
  auto subs = rendered_sub_accounts(deps, request);
  if (!subs)
    return json_response(200, {{"error", subs.error().message}, {"sub_accounts", nlohmann::json::array()}});
  return json_response(200, {{"sub_accounts", std::move(*subs)}});
}

http::Response sub_account(http::Request& request, const AccountsDeps& deps, int64_t id) {
  if (!auth::bearer_token_user(deps.keys(), request.headers))
    return json_response(200, {{"error", std::string(auth::kAuthRequiredMessage)}});
  auto rows = list_sub_accounts(deps, request);
  if (!rows) return json_response(200, {{"error", rows.error().message}});
  // Matched on the listing row itself: a profile's members cannot make another user match.
  for (const auto& row : *rows) {
    if (row.id == id) return json_response(200, render(deps, request, row));
  }
  return json_response(200, {{"error", "sub account not found"}});
}

}  // namespace

boost::asio::awaitable<http::Response> get_account_me(http::Request& request, const AccountsDeps& deps) {
  co_return co_await server::run_blocking_work(deps.blocking_pool, [&] { return account_me(request, deps); });
}

boost::asio::awaitable<http::Response> get_sub_accounts(http::Request& request, const AccountsDeps& deps) {
  co_return co_await server::run_blocking_work(deps.blocking_pool,
                                               [&] { return sub_accounts(request, deps); });
}

boost::asio::awaitable<http::Response> get_sub_account(http::Request& request, const AccountsDeps& deps) {
  auto id = common::conversation_path_id(request);
  if (auto* refusal = std::get_if<http::Response>(&id)) co_return std::move(*refusal);
  const int64_t user_id = std::get<int64_t>(id);
  co_return co_await server::run_blocking_work(deps.blocking_pool,
                                               [&] { return sub_account(request, deps, user_id); });
}

server::RouteTable sub_account_routes(const std::shared_ptr<const AccountsDeps>& deps) {
  return {
      {.method = "GET",
       .path = "/accounts/sub",
       .handler = common::with_deps(deps, get_sub_accounts),
       .quiet = true},
      {.method = "GET",
       .path = "/accounts/sub/{id}",
       .handler = common::with_deps(deps, get_sub_account),
       .quiet = true},
      {.method = "GET",
       .path = "/accounts/me",
       .handler = common::with_deps(deps, get_account_me),
       .quiet = true},
  };
}

}  // namespace sivo::api::accounts
