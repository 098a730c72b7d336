#include "api/accounts/domain_status_routes.h"

#include "api/accounts/blocking_answer.h"
#include "api/accounts/discovery_client.h"
#include "api/accounts/domain_record.h"
#include "api/common/json_answer.h"
#include "api/common/route_deps.h"
#include "core/json.h"
#include "core/json_member.h"
#include "core/process.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "mesh/tunnel.h"
#include "server/auth/token_checks.h"

namespace sivo::api::accounts {
namespace {

namespace auth = server::auth;
using nlohmann::json;

constexpr auto kTestLimit = std::chrono::seconds(6);

// The request's account's domain record; an empty object when missing or not an object.
json domain_record(const AccountsDeps& deps, const http::Request& request) {
  auto parsed = parse_json(
      db::get_setting(*deps.database, &request.context, kOwnerAccountId, kDomainSettingsKey).value_or(""));
  return parsed && parsed->is_object() ? *parsed : json::object();
}

// Whether the Tailscale client starts with "version" (its exit status aside).
bool tailscale_installed() {
  ProcessSpec spec;
  spec.program = "tailscale";
  spec.args = {"version"};
  spec.time_limit = std::chrono::seconds(5);
  spec.allow_listed_env = true;
  return run_process(spec).has_value();
}

// The live state; the device's public addresses (the tunnel's URL, the preferred endpoint, which
// may be that URL) only for the owner: whoever holds the URL reaches the node from the internet.
DomainLiveState live_state(const AccountsDeps& deps, bool owner) {
  DomainLiveState live;
  live.tailscale = tailscale_endpoint(deps.effective_env(), deps.server_port);
  if (owner) live.preferred_endpoint = deps.mesh_sync->read_preferred_endpoint();
  live.tailscale_installed = tailscale_installed();
  if (deps.tunnel) {
    live.tunnel_running = mesh::tunnel_is_running(*deps.tunnel);
    if (owner) live.tunnel_url = mesh::current_tunnel_url(*deps.tunnel);
  }
  return live;
}

http::Response get_domain_status(http::Request& request, const AccountsDeps& deps) {
  if (!auth::require_device_user(deps.keys(), request)) return auth::auth_required_response();
  return common::json_answer(200, request_domain_status(deps, request, auth::is_owner_request(deps.keys(), request)));
}

http::Response test_domain(http::Request& request, const AccountsDeps& deps) {
  if (!auth::require_device_user(deps.keys(), request)) return auth::auth_required_response();
  const auto env = deps.effective_env();
  // The test opens a tunnel only for the owner, and only when the owner chose the tunnel as the
  // way in.
  const auto endpoint = ensure_public_endpoint(
      *deps.database, tailscale_endpoint(env, deps.server_port), deps.public_endpoint,
      {.tunnel = deps.tunnel.get(),
       .origin_port = deps.origin_port(),
       .may_start = auth::is_owner_request(deps.keys(), request) && tunnel_start_allowed(*deps.database)});
  if (!endpoint || text::trim(*endpoint).empty())
    return common::json_answer(200,
                               {{"ok", false}, {"message", "No reachable domain endpoint configured yet"}});
  std::string base(text::trim(*endpoint));
  while (!base.empty() && base.back() == '/') base.pop_back();
  HttpRequest get;
  get.url = base + "/health";
  get.total_timeout = kTestLimit;
  get.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kTestLimit);
  get.no_proxy = true;
  auto reply = deps.http_client->fetch(std::move(get));
  if (!reply)
    return common::json_answer(200,
                               {{"ok", false},
                                {"message", "Could not reach " + *endpoint + ": " + reply.error().message},
                                {"endpoint", *endpoint}});
  if (reply->head.status >= 200 && reply->head.status <= 299)
    return common::json_answer(
        200, {{"ok", true}, {"message", "Sivo is reachable at " + *endpoint}, {"endpoint", *endpoint}});
  return common::json_answer(
      200, {{"ok", false},
            {"message", "Endpoint responded with HTTP " + std::to_string(reply->head.status)},
            {"endpoint", *endpoint}});
}

http::Response tunnel_status(http::Request& request, const AccountsDeps& deps) {
  if (!auth::require_device_user(deps.keys(), request)) return auth::auth_required_response();
  const auto tailscale = tailscale_endpoint(deps.effective_env(), deps.server_port);
  const auto source = db::get_setting(*deps.database, nullptr, kOwnerAccountId, "public_endpoint_source");
  const bool running = deps.tunnel && mesh::tunnel_is_running(*deps.tunnel);
  const auto url = deps.tunnel ? mesh::current_tunnel_url(*deps.tunnel) : std::nullopt;
  return common::json_answer(200, {{"running", running},
                                   {"url", url ? json(*url) : json(nullptr)},
                                   {"tailscale_endpoint", tailscale ? json(*tailscale) : json(nullptr)},
                                   {"preferred_endpoint", deps.mesh_sync->read_preferred_endpoint()},
                                   {"preferred_source", source ? json(*source) : json(nullptr)}});
}

constexpr std::string_view kNeedsPassword =
    "Set an account password first (Settings → Account). Sivo will not expose itself to the internet "
    "without a real login credential.";

// Starts the tunnel for the owner (the router admits only the owner) once an account password
// exists, then records it as the public endpoint unless Tailscale is one. The URL and the
// preferred endpoint, or the error text.
Result<std::pair<std::string, std::string>> start_tunnel_for_owner(const AccountsDeps& deps) {
  if (!account_password_exists(*deps.database)) return fail(std::string(kNeedsPassword));
  if (!deps.tunnel || deps.origin_port() == 0)
    return fail("Failed to start tunnel: this node has no tunnel origin");
  auto url = mesh::start_cloudflared_tunnel(*deps.tunnel, deps.origin_port());
  if (!url) return fail(url.error().message);
  db::Database& db = *deps.database;
  (void)db::upsert_setting(db, nullptr, kOwnerAccountId, "tunnel_endpoint", *url);
  if (const auto tailscale = tailscale_endpoint(deps.effective_env(), deps.server_port))
    return std::pair{*url, *tailscale};
  (void)db::upsert_setting(db, nullptr, kOwnerAccountId, "public_endpoint", *url);
  (void)db::upsert_setting(db, nullptr, kOwnerAccountId, "public_endpoint_source", "tunnel");
  deps.mesh_sync->set_preferred_endpoint(*url);
  return std::pair{*url, *url};
}

// Stops the tunnel and points the endpoint settings at Tailscale when this device has it (the
// Tailscale URL), else clears them (nothing).
std::optional<std::string> stop_tunnel_for_owner(const AccountsDeps& deps) {
  if (deps.tunnel) mesh::stop_tunnel_process(*deps.tunnel);
  db::Database& db = *deps.database;
  (void)db::upsert_setting(db, nullptr, kOwnerAccountId, "tunnel_endpoint", "");
  const auto tailscale = tailscale_endpoint(deps.effective_env(), deps.server_port);
  (void)db::upsert_setting(db, nullptr, kOwnerAccountId, "public_endpoint", tailscale.value_or(""));
  (void)db::upsert_setting(db, nullptr, kOwnerAccountId, "public_endpoint_source",
                           tailscale ? "tailscale" : "");
  if (tailscale) (void)db::upsert_setting(db, nullptr, kOwnerAccountId, "tailscale_endpoint", *tailscale);
  deps.mesh_sync->set_preferred_endpoint(tailscale.value_or(""));
  return tailscale;
}

http::Response settings_tunnel_start(http::Request&, const AccountsDeps& deps) {
  auto started = start_tunnel_for_owner(deps);
  if (!started) return common::json_answer(200, {{"ok", false}, {"error", started.error().message}});
  return common::json_answer(200, {{"ok", true}, {"message", "Tunnel started"}, {"url", started->first}});
}

http::Response api_tunnel_start(http::Request&, const AccountsDeps& deps) {
  auto started = start_tunnel_for_owner(deps);
  if (!started) return common::json_answer(200, {{"error", started.error().message}});
  return common::json_answer(
      200, {{"url", started->first}, {"status", "running"}, {"preferred_endpoint", started->second}});
}

http::Response settings_tunnel_stop(http::Request&, const AccountsDeps& deps) {
  json answer{{"ok", true}, {"message", "Tunnel stopped"}};
  if (const auto tailscale = stop_tunnel_for_owner(deps)) answer["preferred_endpoint"] = *tailscale;
  return common::json_answer(200, answer);
}

http::Response api_tunnel_stop(http::Request&, const AccountsDeps& deps) {
  json answer{{"status", "stopped"}};
  if (const auto tailscale = stop_tunnel_for_owner(deps)) answer["preferred_endpoint"] = *tailscale;
  return common::json_answer(200, answer);
}

}  // namespace

std::pair<std::string, std::string> domain_status_words(const json& record, const DomainLiveState& live) {
  const std::string method = record.contains("method") ? text_member_or(record, "method") : "none";
  const std::string domain = text_member_or(record, "domain");
  const std::string custom_ip = text_member_or(record, "custom_ip");
  if (method == "tailscale")
    return live.tailscale ? std::pair{std::string("connected"), *live.tailscale}
                          : std::pair{std::string("disconnected"), std::string()};
  if (method == "cloudflare") {
    if (live.tunnel_running) return {"connected", live.tunnel_url.value_or("")};
    if (!text_member_or(record, std::string(kTunnelTokenMember).c_str()).empty())
      return {"configured", "Tunnel token saved"};
    return {"disconnected", ""};
  }
  if (method == "custom") {
    if (!domain.empty() && !custom_ip.empty()) return {"configured", domain + " → " + custom_ip};
    return {"disconnected", ""};
  }
  if (method == "none") {
    if (record.value("allow_lan_discovery", json()) == true) return {"local", "LAN discovery enabled"};
    return {"local", "LAN discovery disabled; Sivo prefers Tailscale then tunnel"};
  }
  return {"disconnected", ""};
}

json build_domain_status(const json& record, const DomainLiveState& live) {
  const std::string method = record.contains("method") ? text_member_or(record, "method") : "none";
  const std::string domain = text_member_or(record, "domain");
  const auto [status, detail] = domain_status_words(record, live);
  return json{
      {"ok", true},
      {"method", method},
      {"domain", domain},
      {"custom_ip", text_member_or(record, "custom_ip")},
      {"sivo_url", domain.empty() ? live.preferred_endpoint : "https://" + domain},
      {"status", status},
      {"status_detail", detail},
      {"public_endpoint", live.preferred_endpoint},
      {"allow_lan_discovery", record.value("allow_lan_discovery", json()) == true},
      {"tunnel",
       {{"running", live.tunnel_running}, {"url", live.tunnel_url ? json(*live.tunnel_url) : json(nullptr)}}},
      {"tailscale",
       {{"installed", live.tailscale_installed},
        {"running", live.tailscale.has_value()},
        {"funnel", live.tailscale.has_value()},
        {"hostname", live.tailscale ? json(*live.tailscale) : json(nullptr)}}}};
}

json request_domain_status(const AccountsDeps& deps, const http::Request& request, bool owner) {
  return build_domain_status(domain_record(deps, request), live_state(deps, owner));
}

server::RouteTable domain_status_routes(const std::shared_ptr<const AccountsDeps>& deps) {
  using common::with_deps;
  return {
      {.method = "GET",
       .path = "/settings/domain",
       .handler = with_deps(deps, answer_off_io<get_domain_status>)},
      // The test records the device's public endpoint and answers with it; the tunnel's status
      // names its public URL: both are the owner's.
      {.method = "POST",
       .path = "/settings/domain/test",
       .handler = with_deps(deps, answer_off_io<test_domain>),
       .access = server::RouteAccess::owner},
      {.method = "GET",
       .path = "/api/tunnel/status",
       .handler = with_deps(deps, answer_off_io<tunnel_status>),
       .access = server::RouteAccess::owner},
      // Putting the node on the internet is the owner's call alone.
      {.method = "POST",
       .path = "/settings/domain/tunnel/start",
       .handler = with_deps(deps, answer_off_io<settings_tunnel_start>),
       .access = server::RouteAccess::owner},
      {.method = "POST",
       .path = "/settings/domain/tunnel/stop",
       .handler = with_deps(deps, answer_off_io<settings_tunnel_stop>),
       .access = server::RouteAccess::owner},
      {.method = "POST",
       .path = "/api/tunnel/start",
       .handler = with_deps(deps, answer_off_io<api_tunnel_start>),
       .access = server::RouteAccess::owner},
      {.method = "POST",
       .path = "/api/tunnel/stop",
       .handler = with_deps(deps, answer_off_io<api_tunnel_stop>),
       .access = server::RouteAccess::owner},
  };
}

}  // namespace sivo::api::accounts
