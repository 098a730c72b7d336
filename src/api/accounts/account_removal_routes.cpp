#include "api/accounts/account_removal_routes.h"

#include <nlohmann/json.hpp>

#include "api/accounts/request_body.h"
#include "api/common/route_deps.h"
#include "core/log.h"
#include "db/stores/account_removal.h"
#include "server/auth/local_key.h"
#include "server/auth/security_events.h"
#include "server/auth/token_checks.h"
#include "server/blocking_work.h"

namespace sivo::api::accounts {
namespace auth = server::auth;
namespace {

http::Response delete_from_device(http::Request& request, const AccountsDeps& deps) {
  auto target = auth::bearer_token_user(deps.keys(), request.headers);
  if (!target && auth::is_local_owner_request(request, deps.local_key))
    target = auth::request_user_name(deps.keys(), request);
  if (!target) return auth::auth_required_response();
  const auto body = read_json_body(request);
  if (!body) return bad_json_body_response();
  const bool confirm = body->is_object() && body->value("confirm", nlohmann::json()) == true;
  const bool dry_run = !confirm || (body->is_object() && body->value("dry_run", nlohmann::json()) == true);

  auto plan = db::plan_account_removal(*deps.database, *target);
  if (!plan) return json_response(400, {{"error", plan.error().message}, {"ok", false}});
  nlohmann::json answer = db::plan_answer(*plan);
  answer["ok"] = true;
  answer["dry_run"] = dry_run;
  if (dry_run) return json_response(200, answer);

  const int64_t now = deps.auth.now_seconds();
  if (auto removed = db::remove_account_rows(*deps.database, *plan, now); !removed) {
    log::err("[Auth] removing " + plan->username + " from this device failed: " + removed.error().message);
    return json_response(500, {{"error", removed.error().message}, {"ok", false}});
  }
  auth::record_security_event(*deps.database, "account_deleted_from_device",
                              "account " + *target + " removed from this device", now);
  answer["deleted"] = true;
  answer["files_removed"] = 0;
  return json_response(200, answer);
}

boost::asio::awaitable<http::Response> post_delete_from_device(http::Request& request,
                                                               const AccountsDeps& deps) {
  auto work = [&] { return delete_from_device(request, deps); };
  auto running = server::run_blocking_work(deps.blocking_pool, std::move(work));
  co_return co_await std::move(running);
}

}  // namespace

server::RouteTable account_removal_routes(const std::shared_ptr<const AccountsDeps>& deps) {
  return {{.method = "POST",
           .path = "/api/account/delete-from-device",
           .handler = common::with_deps(deps, post_delete_from_device)}};
}

}  // namespace sivo::api::accounts
