#include "api/accounts/device_routes.h"

#include <nlohmann/json.hpp>
#include <string>

#include "api/accounts/blocking_answer.h"
#include "api/accounts/request_body.h"
#include "api/common/route_deps.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "db/stores/device_grants.h"
#include "db/stores/devices.h"
#include "server/auth/token_checks.h"
#include "server/blocking_work.h"

namespace sivo::api::accounts {
namespace auth = server::auth;
namespace {

http::Response devices(http::Request& request, const AccountsDeps& deps) {
  // Which devices an account has is its own business: a credential is needed to read it.
  if (!auth::require_device_user(deps.keys(), request)) return auth::auth_required_response();
  auto rows =
      db::list_account_devices(*deps.database, current_account_id(&request.context), deps.device_name);
  if (!rows) return json_response(200, {{"error", rows.error().message}});
  nlohmann::json list = nlohmann::json::array();
  for (const auto& row : *rows)
    list.push_back({{"capabilities", row.capabilities},
                    {"device_id", row.device_id},
                    {"last_seen", row.last_seen},
                    {"name", row.name}});
  return json_response(200, list);
}

// What a device row holds at most: the name as the device list shows names (the display name's own
// cut), an id far longer than any this system makes, and a capabilities text of a few kilobytes.
constexpr size_t kDeviceNameMaxChars = 64;
constexpr size_t kDeviceIdMaxChars = 128;
constexpr size_t kDeviceCapabilitiesMaxBytes = 16 * 1024;

http::Response device_refused(std::string_view message) {
  return json_response(403, {{"error", message}, {"ok", false}});
}

http::Response register_device(http::Request& request, const AccountsDeps& deps) {
  if (!auth::require_device_user(deps.keys(), request)) return auth::auth_required_response();
  const auto body = read_json_body(request);
  if (!body) return bad_json_body_response();
  const bool has_name = body->is_object() && body->contains("name") && (*body)["name"].is_string();
  const std::string name = has_name ? text_member(*body, "name") : "Unknown";
  const std::string device_id = text_member(*body, "device_id");
  std::string capabilities;
  if (body->is_object())
    if (auto it = body->find("capabilities"); it != body->end()) capabilities = dump_json(*it);
  if (text::char_count(name) > kDeviceNameMaxChars)
    return json_response(400, {{"error", "A device name has at most 64 characters."}, {"ok", false}});
  if (text::char_count(device_id) > kDeviceIdMaxChars)
    return json_response(400, {{"error", "A device id has at most 128 characters."}, {"ok", false}});
  if (capabilities.size() > kDeviceCapabilitiesMaxBytes)
    return json_response(413, {{"error", "A device's capabilities hold at most 16 KB."}, {"ok", false}});
  // This node's own row is the owner's: its id is public (/health), so no other account may write it.
  if (!deps.device_id.empty() && device_id == deps.device_id &&
      current_account_id(&request.context) != kOwnerAccountId)
    return device_refused("This device's own record is its owner's.");
  auto stored =
      db::upsert_device_row(*deps.database, &request.context, kOwnerAccountId, device_id, name, capabilities);
  if (!stored) return json_response(200, {{"error", stored.error().message}});
  if (!*stored) return device_refused("That device belongs to another account.");
  return json_response(200, {{"ok", true}});
}

http::Response grants(http::Request& request, const AccountsDeps& deps) {
  const int64_t now = deps.auth.now_seconds();
  nlohmann::json list = nlohmann::json::array();
  if (auto rows = db::list_user_device_grants(*deps.database, current_account_id(&request.context))) {
    for (const auto& g : *rows) {
      const char* state =
          g.revoked_at > 0 ? "revoked" : (g.expires_at < 1 || now < g.expires_at ? "live" : "expired");
      list.push_back({{"audience", g.audience},
                      {"device_id", g.device_id},
                      {"expires_at", g.expires_at},
                      {"grant_id", g.grant_id},
                      {"issued_at", g.issued_at},
                      {"label", g.label},
                      {"last_used_at", g.last_used_at},
                      {"revoked_at", g.revoked_at},
                      {"state", state}});
    }
  }
  return json_response(200, {{"grants", std::move(list)}, {"ok", true}, {"window_days", 180}});
}

http::Response revoke(http::Request& request, const AccountsDeps& deps) {
  const auto body = read_json_body(request);
  if (!body) return bad_json_body_response();
  const std::string grant(text::trim(text_member(*body, "grant_id")));
  const std::string device(text::trim(text_member(*body, "device_id")));
  if (grant.empty() && device.empty())
    return json_response(200, {{"error", "Name the device or the grant to take back."}, {"ok", false}});
  const int64_t now = deps.auth.now_seconds();
  int64_t revoked = 0;
  if (!grant.empty()) revoked += db::revoke_device_grant(*deps.database, grant, now).value_or(0);
  if (!device.empty()) {
    const int64_t account = current_account_id(&request.context);
    revoked += db::revoke_device_grants_of(*deps.database, account, device, now).value_or(0);
    (void)db::upsert_setting(*deps.database, &request.context, kOwnerAccountId, "peer_token_" + device, "");
  }
  log::out("[Auth] " + std::to_string(revoked) + " device grant(s) taken back");
  return json_response(200, {{"ok", true}, {"revoked", revoked}});
}

}  // namespace

server::RouteTable device_routes(const std::shared_ptr<const AccountsDeps>& deps) {
  using common::with_deps;
  return {
      {.method = "GET", .path = "/api/devices", .handler = with_deps(deps, answer_off_io<devices>)},
      {.method = "POST",
       .path = "/api/devices/register",
       .handler = with_deps(deps, answer_off_io<register_device>)},
      // The grants are the credentials every paired device holds: the owner's to list and revoke.
      {.method = "GET",
       .path = "/api/devices/grants",
       .handler = with_deps(deps, answer_off_io<grants>),
       .access = server::RouteAccess::owner},
      {.method = "POST",
       .path = "/api/devices/revoke",
       .handler = with_deps(deps, answer_off_io<revoke>),
       .access = server::RouteAccess::owner},
  };
}

}  // namespace sivo::api::accounts
