#include "api/accounts/discovery_setup_routes.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/accounts/account_import.h"
#include "api/accounts/blocking_answer.h"
#include "api/accounts/discovery_client.h"
#include "api/accounts/domain_record.h"
#include "api/accounts/request_body.h"
#include "api/common/route_deps.h"
#include "api/common/stored_size.h"
#include "core/json.h"
#include "core/text.h"
#include "db/settings_document.h"
#include "db/settings_store.h"
#include "mesh/endpoints.h"
#include "mesh/peer_list.h"
#include "server/auth/token_checks.h"
#include "server/settings_json.h"

namespace sivo::api::accounts {
namespace auth = server::auth;
namespace {

constexpr std::string_view kBadUrlMessage = "Discovery URL must be a valid http(s) URL.";

std::string setting_or_empty(const AccountsDeps& deps, const http::Request& request, std::string_view key) {
  return db::get_setting(*deps.database, &request.context, kOwnerAccountId, key).value_or("");
}
// The discovery token belongs to the request's account.
std::string account_token(const AccountsDeps& deps, const http::Request& request) {
  return db::get_setting(*deps.database, &request.context, current_account_id(&request.context),
                         "discovery_token")
      .value_or("");
}

nlohmann::json peer_views(const nlohmann::json& devices, const std::string& own_id) {
  nlohmann::json peers = nlohmann::json::array();
  for (const auto& record : devices) {
    if (!record.is_object()) continue;
    const std::string id =
        record.value("device_id", nlohmann::json("")).is_string() ? record.value("device_id", "") : "";
    if (id == own_id) continue;
    std::string endpoint = mesh::pick_peer_endpoint(record).value_or("");
    if (endpoint.empty())
      if (auto it = record.find("endpoint"); it != record.end() && it->is_string())
        endpoint = it->get<std::string>();
    const auto name = record.find("device_name");
    peers.push_back(
        {{"device_id", id},
         {"device_name", name != record.end() && name->is_string() ? name->get<std::string>() : ""},
         {"endpoint", endpoint},
         {"endpoint_source", mesh::classify_endpoint_kind(endpoint)}});
  }
  return peers;
}

http::Response bootstrap(http::Request& request, const AccountsDeps& deps) {
  if (!auth::bearer_token_user(deps.keys(), request.headers)) return auth::auth_required_response();
  const auto body = read_json_body(request);
  if (!body) return bad_json_body_response();

  if (const std::string given = text_member(*body, "discovery_url"); !text::trim(given).empty()) {
    const auto url = normalize_discovery_url(given);
    // Plain http only towards this machine: a finder elsewhere learns the account's password.
    const bool plain_remote =
        url && text::ascii_lower(*url).starts_with("http://") && !mesh::is_loopback_endpoint(*url);
    if (!url || plain_remote)
      return json_response(400, {{"configured", false}, {"message", kBadUrlMessage}, {"ok", false}});
    (void)db::upsert_setting(*deps.database, &request.context, kOwnerAccountId, "discovery_url", *url);
    deps.env_overrides->set("SIVO_DISCOVERY_URL", *url);
  }
  const auto env = deps.effective_env();
  if (discovery_base_urls(env, *deps.database).empty())
    return json_response(200,
                         {{"configured", false},
                          {"message",
                           "No discovery finder is reachable. Same-account automatic device lookup needs a "
                           "finder URL."},
                          {"ok", false}});

  std::string username(text::trim(text_member(*body, "username")));
  if (username.empty()) username = auth::request_user_name(deps.keys(), request).value_or("");
  const std::string password = text_member(*body, "password");
  const std::string email = text_member(*body, "email");
  const bool allow_register = body->is_object() && body->value("allow_register", nlohmann::json()) == true;

  std::vector<std::string> errors;
  HttpClient client;
  const auto finders = discovery_env_urls(env);
  std::string token = account_token(deps, request);
  nlohmann::json devices = nlohmann::json::array();
  const auto login_failure = [](const std::string& why) {
    constexpr std::string_view kPrefix = "discovery login failed: ";
    return why.starts_with(kPrefix) ? why : std::string(kPrefix) + why;
  };
  if (!text::trim(password).empty()) {
    auto signed_in = discovery_login_with(client, finders, username, password, deps.mesh_peers.get());
    if (!signed_in && allow_register) {
      if (auto registered = register_discovery_account(client, finders, username, password, email);
          !registered) {
        errors.push_back("discovery register failed: " + registered.error().message);
        errors.push_back("initial login failed: " + signed_in.error().message);
      } else {
        signed_in = discovery_login_with(client, finders, username, password, deps.mesh_peers.get());
        if (!signed_in)
          errors.push_back("discovery login after register failed: " + signed_in.error().message);
      }
    } else if (!signed_in) {
      errors.push_back(login_failure(signed_in.error().message));
    }
    if (signed_in) {
      token = signed_in->discovery_token;
      devices = signed_in->devices;
    }
  }
  if (text::trim(token).empty())
    return json_response(
        200, {{"configured", true},
              {"errors", errors},
              {"message",
               "Discovery is configured but this device has no discovery token yet. Sign in with an "
               "account password or pass password to bootstrap."},
              {"ok", false}});

  (void)name_unnamed_device(*deps.database, username);
  (void)db::upsert_setting(*deps.database, &request.context, current_account_id(&request.context),
                           "discovery_token", token);
  if (deps.mesh_peers && !devices.empty())
    mesh::upsert_discovered_peers(*deps.mesh_peers, devices, deps.device_id);

  std::string registered_endpoint;
  const auto tailscale = tailscale_endpoint(env, deps.server_port);
  auto registered = register_device_with_discovery(
      client, finders,
      {.token = token,
       .device_id = deps.device_id,
       .device_name = deps.device_name,
       .port = deps.server_port,
       .canonical_port = deps.canonical_port,
       .endpoint = ensure_public_endpoint(*deps.database, tailscale, deps.public_endpoint,
                                          {.tunnel = deps.tunnel.get(),
                                           .origin_port = deps.origin_port(),
                                           .may_start = auth::is_owner_request(deps.keys(), request) &&
                                                        tunnel_start_allowed(*deps.database)}),
       .tailscale = tailscale,
       .gpus = deps.gpus ? deps.gpus() : nlohmann::json::array(),
       .public_ip_url = public_ip_echo_url(env)});
  if (registered) {
    registered_endpoint = *registered;
    (void)db::upsert_setting(*deps.database, &request.context, kOwnerAccountId, "public_endpoint",
                             registered_endpoint);
    deps.mesh_sync->set_preferred_endpoint(registered_endpoint);
  } else {
    errors.push_back("device registration failed: " + registered.error().message);
  }
  if (auto looked_up = lookup_discovery_devices(client, finders, username, token, deps.mesh_peers.get())) {
    devices = std::move(*looked_up);
    if (deps.mesh_peers) mesh::upsert_discovered_peers(*deps.mesh_peers, devices, deps.device_id);
  } else {
    errors.push_back("peer lookup failed: " + looked_up.error().message);
  }
  auto peers = peer_views(devices, deps.device_id);
  return json_response(
      200, {{"configured", true},
            {"device_id", deps.device_id},
            {"device_name", deps.device_name},
            {"errors", errors},
            {"ok", errors.empty()},
            {"peers_count", peers.size()},
            {"peers", std::move(peers)},
            {"registered_endpoint", registered_endpoint},
            {"registered_endpoint_source",
             registered_endpoint.empty() ? nlohmann::json(nullptr)
                                         : nlohmann::json(mesh::classify_endpoint_kind(registered_endpoint))},
            {"username", username}});
}

http::Response status(http::Request& request, const AccountsDeps& deps) {
  if (!auth::bearer_token_user(deps.keys(), request.headers)) return auth::auth_required_response();
  const auto env = deps.effective_env();
  const auto finders = discovery_base_urls(env, *deps.database);
  const auto account_urls = account_auth_urls(env);
  const auto tailscale = tailscale_endpoint(env, deps.server_port);
  const auto domain = parse_json(setting_or_empty(deps, request, kDomainSettingsKey));
  const bool lan =
      domain && domain->is_object() && domain->value("allow_lan_discovery", nlohmann::json()) == true;
  const bool configured = !finders.empty();
  // The device's public addresses are the owner's: the tunnel's URL lets the internet in.
  const bool owner = auth::is_owner_request(deps.keys(), request);
  const auto tunnel_url = deps.tunnel && owner ? mesh::current_tunnel_url(*deps.tunnel) : std::nullopt;
  return json_response(
      200,
      {{"account_auth_configured", !account_urls.empty()},
       {"account_auth_urls", account_urls},
       {"configured", configured},
       {"device_id", deps.device_id},
       {"device_name", deps.device_name},
       {"discovery_urls", finders},
       {"has_token", !text::trim(account_token(deps, request)).empty()},
       {"lan_discovery_enabled", lan},
       {"note", configured
                    ? "Discovery finder is configured. It is an address book only; chats, files, and model "
                      "data stay on your devices."
                    : "No discovery finder is reachable. Same-account devices can still use a saved local, "
                      "Tailscale, or manual endpoint."},
       {"ok", true},
       {"public_endpoint", owner ? deps.mesh_sync->read_preferred_endpoint() : std::string()},
       {"public_endpoint_source", setting_or_empty(deps, request, "public_endpoint_source")},
       {"server_port", deps.server_port},
       {"tailscale",
        {{"available", tailscale.has_value()},
         {"endpoint", tailscale ? nlohmann::json(*tailscale) : nlohmann::json(nullptr)}}},
       {"tunnel",
        {{"endpoint", tunnel_url ? nlohmann::json(*tunnel_url) : nlohmann::json(nullptr)},
         {"running", deps.tunnel && mesh::tunnel_is_running(*deps.tunnel)}}},
       {"username", auth::request_user_name(deps.keys(), request).value_or("")}});
}

// At most 64 settings of at most 4 KB each, 32 KB in all.
constexpr common::StoredListCaps kDomainRecordCaps{
    .max_entries = 64, .max_entry_bytes = 4 * 1024, .max_total_bytes = 32 * 1024};

// PUT /settings/domain: the body's members are laid over the account's stored domain record and
// the record is saved, its tunnel token sealed (a token still kept in clear is sealed with it), all
// under the record's lock. The node's LAN discovery switch follows the owner's record only: it is
// one switch for the whole device, which another account of the device may not turn.
http::Response put_domain_settings(http::Request& request, const AccountsDeps& deps) {
  const auto body = read_json_body(request);
  if (!body) return bad_json_body_response();
  if (!auth::require_device_user(deps.keys(), request)) return auth::auth_required_response();
  const Result<providers::ProviderKeyVault> vault =
      deps.open_vault ? deps.open_vault()
                      : Result<providers::ProviderKeyVault>(fail("no key vault on this node"));
  nlohmann::json record;
  std::optional<std::string> too_large;
  const Status saved = db::update_setting_document(
      *deps.database, deps.auth.settings_locks, current_account_id(&request.context), kDomainSettingsKey,
      [&](nlohmann::json& stored) -> Status {
        if (!stored.is_object()) stored = nlohmann::json::object();
        server::merge_json_objects(stored, *body);
        // Every read of the record takes it whole: it stays a small record of settings.
        too_large = common::stored_list_refusal(stored, kDomainRecordCaps, "domain settings");
        if (too_large) return fail(*too_large);
        if (auto sealed = seal_tunnel_token(stored, vault); !sealed) return sealed;
        record = stored;
        return {};
      });
  if (too_large) return common::stored_size_refusal(*too_large);
  if (!saved) return json_response(200, {{"ok", false}, {"error", saved.error().message}});
  if (current_account_id(&request.context) == kOwnerAccountId && deps.mesh_peers)
    deps.mesh_peers->set_lan_discovery(record.value("allow_lan_discovery", nlohmann::json()) == true);
  return json_response(200, {{"ok", true}, {"settings", shown_domain_record(std::move(record))}});
}

}  // namespace

server::RouteTable discovery_setup_routes(const std::shared_ptr<const AccountsDeps>& deps) {
  using common::with_deps;
  return {
      // Only the device's owner points this device at a finder and signs it in there.
      {.method = "POST",
       .path = "/api/discovery/bootstrap",
       .handler = with_deps(deps, answer_off_io<bootstrap>),
       .access = server::RouteAccess::owner},
      {.method = "GET", .path = "/api/discovery/status", .handler = with_deps(deps, answer_off_io<status>)},
      {.method = "PUT",
       .path = "/settings/domain",
       .handler = with_deps(deps, answer_off_io<put_domain_settings>)},
  };
}

}  // namespace sivo::api::accounts
