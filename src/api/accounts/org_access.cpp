#include "api/accounts/org_access.h"

#include "api/accounts/request_body.h"
#include "server/auth/token_checks.h"

namespace sivo::api::accounts {
namespace auth = server::auth;

http::Response org_error(int status, std::string_view message) {
  return json_response(status, {{"detail", message}});
}

std::optional<std::string> optional_text(const nlohmann::json& body, std::string_view name) {
  if (!body.is_object()) return std::nullopt;
  const auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<nlohmann::json> any_member(const nlohmann::json& body, std::string_view name) {
  if (!body.is_object()) return std::nullopt;
  const auto it = body.find(name);
  if (it == body.end()) return std::nullopt;
  return *it;
}

http::Response change_orgs(const AccountsDeps& deps, const AccountListWork& work) {
  // The node's one list: its organisations have members among all the node's accounts.
  return change_account_list(deps, kOwnerAccountId, kOrgsKey, work);
}

server::RouteRow brain_route_row(const std::shared_ptr<const AccountsDeps>& deps, const char* method,
                                 const std::string& tail, common::DepsHandler<AccountsDeps> handler) {
  return server::RouteRow{.method = method,
                          .path = "/api/org-brain/{id}" + tail,
                          .aliases = {"/api/orgs/{id}/brain" + tail},
                          .handler = common::with_deps(deps, handler)};
}

http::Response with_org_brain(const AccountsDeps& deps, const http::Request& request, BrainAccess access,
                              const BrainWork& work) {
  if (!auth::require_device_user(deps.keys(), request)) return auth::auth_required_response();
  const std::string id(request.param("id").value_or(""));
  BrainCaller caller{.identity = load_org_identity(*deps.database, request.context),
                     .account_id = current_account_id(&request.context)};
  return change_orgs(deps, [&](nlohmann::json& list, bool& save) {
    for (auto& org : list) {
      if (!org_id_matches(org, id)) continue;
      // Another account's organisation is not found: its existence is its members' business.
      if (!org_member_role(org, caller.account_id)) continue;
      caller.admin = is_org_admin(org, caller.account_id);
      if (access == BrainAccess::admin && !caller.admin) return org_error(403, "Admin access required");
      return work(org, caller, save);
    }
    return org_error(404, "Organization not found");
  });
}

}  // namespace sivo::api::accounts
