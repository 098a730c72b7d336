#include "api/accounts/discovery_client.h"

#include "api/accounts/domain_record.h"
#include "api/accounts/password_keys.h"
#include "core/http_reason.h"
#include "core/json.h"
#include "core/log.h"
#include "core/request_context.h"
#include "core/text.h"
#include "core/time.h"
#include "db/settings_store.h"
#include "http/percent_decode.h"
#include "mesh/discovery_address.h"
#include "mesh/discovery_merge.h"
#include "mesh/endpoints.h"
#include "mesh/tailscale_endpoint.h"

namespace sivo::api::accounts {
namespace {

constexpr auto kCallLimit = std::chrono::seconds(6);
constexpr auto kEchoLimit = std::chrono::seconds(5);
// The version the device announces itself with, on the LAN and to the discovery service alike.
constexpr std::string_view kAnnounceVersion = "1.3.2";

HttpRequest discovery_request(std::string method, std::string url, const std::string& token) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  if (!text::trim(token).empty()) request.headers.emplace_back("Authorization", "Bearer " + token);
  request.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kCallLimit);
  request.total_timeout = kCallLimit;
  return request;
}

HttpRequest json_request(const std::string& url, const std::string& token, const nlohmann::json& body) {
  HttpRequest request = discovery_request("POST", url, token);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = dump_json(body);
  return request;
}

std::string joined(const std::vector<std::string>& failures) {
  std::string out;
  for (const auto& f : failures) out += (out.empty() ? "" : " | ") + f;
  return out;
}

bool says_account_exists(const std::string& body) {
  return body.find("already exists") != std::string::npos || body.find("already registered") != std::string::npos;
}

}  // namespace

std::vector<std::string> discovery_env_urls(const Env& env) {
  const auto value = env.get("SIVO_DISCOVERY_URL");
  if (!value) return {};
  auto url = mesh::normalize_discovery_url(*value);
  if (!url) return {};
  return {*url};
}

Status register_discovery_account(HttpClient& client, const std::vector<std::string>& urls,
                                  const std::string& username, const std::string& password,
                                  const std::string& email) {
  if (urls.empty()) return fail("no discovery server is configured on this device");
  const nlohmann::json body = {{"email", email}, {"password", password}, {"username", username}};
  std::vector<std::string> failures;
  const auto note = [&failures](std::string failure) {
    if (std::ranges::find(failures, failure) == failures.end()) failures.push_back(std::move(failure));
  };
  for (const auto& base : urls) {
    bool answered = false;
    for (const char* path : {"/register", "/signup", "/auth/register", "/api/register"}) {
      const std::string url = base + path;
      auto reply = client.fetch(json_request(url, "", body));
      if (!reply) {
        note(url + ": " + reply.error().message);
        // A base that never answered is down: its other paths would not answer either.
        if (!answered) break;
        continue;
      }
      answered = true;
      const int status = reply->head.status;
      if ((status >= 200 && status <= 299) || says_account_exists(reply->body)) return {};
      if (status == 404 || status == 405) continue;
      note(url + ": HTTP " + std::to_string(status) + " " + std::string(http_reason_phrase(status)) + ": " +
           reply->body);
    }
  }
  if (failures.empty())
    return fail("no compatible account register endpoint (all attempted paths returned 404/405)");
  return fail(joined(failures));
}

namespace {

// This device's address as the echo service sees it, with the port; "" when it cannot tell.
Result<std::string> echoed_endpoint(HttpClient& client, const DeviceRegistration& device) {
  const std::string url = device.public_ip_url ? std::string(text::trim(*device.public_ip_url)) : "";
  if (url.empty()) return std::string();
  HttpRequest get = discovery_request("GET", url, "");
  get.total_timeout = kEchoLimit;
  get.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kEchoLimit);
  auto reply = client.fetch(std::move(get));
  if (!reply) return fail("ipify request failed: " + reply.error().message);
  const std::string_view address = text::trim(reply->body);
  if (address.empty()) return std::string();
  return mesh::normalize_peer_endpoint("http://" + std::string(address) + ":" + std::to_string(device.port))
      .value_or("");
}

nlohmann::json candidate_json(const mesh::EndpointCandidate& candidate) {
  return {{"source", mesh::classify_endpoint_kind(candidate.endpoint)},
          {"endpoint", candidate.endpoint},
          {"priority", candidate.priority}};
}

}  // namespace

std::optional<std::string> public_ip_echo_url(const Env& env) {
  const auto value = env.get("SIVO_PUBLIC_IP_URL");
  if (!value || text::trim(*value).empty()) return std::nullopt;
  return std::string(text::trim(*value));
}

nlohmann::json registration_capabilities(const DeviceRegistration& device, const std::string& endpoint) {
  const std::string kind = mesh::classify_endpoint_kind(endpoint);
  const std::optional<std::string> tailscale =
      device.tailscale ? mesh::normalize_peer_endpoint(*device.tailscale) : std::nullopt;
  std::optional<std::string> tunnel =
      device.endpoint ? mesh::normalize_peer_endpoint(*device.endpoint) : std::nullopt;
  if (tunnel && mesh::classify_endpoint_kind(*tunnel) != "tunnel") tunnel.reset();
  std::vector<mesh::EndpointCandidate> candidates;
  mesh::add_endpoint_candidate(candidates, tailscale, "tailscale");
  mesh::add_endpoint_candidate(candidates, tunnel, "tunnel");
  mesh::add_endpoint_candidate(candidates, endpoint, kind);
  nlohmann::json listed = nlohmann::json::array();
  for (const mesh::EndpointCandidate& candidate : candidates) listed.push_back(candidate_json(candidate));
  nlohmann::json gpus = nlohmann::json::array();
  if (device.gpus.is_array())
    for (const auto& gpu : device.gpus)
      if (gpu.is_object())
        gpus.push_back({{"name", gpu.value("name", "")}, {"vram_mb", gpu.value("vram_mb", 0)}});
  return {{"gpus", std::move(gpus)},
          {"port", device.port},
          {"version", kAnnounceVersion},
          {"endpoint", endpoint},
          {"endpoint_source", kind},
          {"tailscale_endpoint", tailscale ? nlohmann::json(*tailscale) : nlohmann::json()},
          {"endpoint_candidates", std::move(listed)}};
}

Result<std::string> register_device_with_discovery(HttpClient& client, const std::vector<std::string>& urls,
                                                   const DeviceRegistration& device) {
  if (device.canonical_port != 0 && device.port != device.canonical_port)
    return fail("not registering: this copy of Sivo is on port " + std::to_string(device.port) +
                ", not this install's port " + std::to_string(device.canonical_port) +
                ". Another Sivo on this machine owns that port and is the machine's device.");
  std::string endpoint =
      device.endpoint ? mesh::normalize_peer_endpoint(*device.endpoint).value_or("") : std::string();
  if (endpoint.empty()) {
    auto echoed = echoed_endpoint(client, device);
    if (!echoed) return std::unexpected(echoed.error());
    endpoint = *echoed;
  }
  if (endpoint.empty()) return fail("could not determine a valid public endpoint");
  if (urls.empty())
    return fail("discovery register failed: no discovery server is configured on this device");
  const nlohmann::json body = {{"device_id", device.device_id},
                               {"device_name", device.device_name},
                               {"endpoint", endpoint},
                               {"capabilities", dump_json(registration_capabilities(device, endpoint))}};
  std::vector<std::string> failures;
  const auto note = [&failures](std::string failure) {
    if (std::ranges::find(failures, failure) == failures.end()) failures.push_back(std::move(failure));
  };
  const auto refusal = [](const std::string& url, const HttpResponse& reply) {
    return url + ": HTTP " + std::to_string(reply.head.status) + " " +
           std::string(http_reason_phrase(reply.head.status)) + ": " + reply.body;
  };
  for (const auto& base : urls) {
    bool answered = false;
    for (const char* path : {"/device", "/devices/register", "/register_device"}) {
      const std::string url = base + path;
      auto reply = client.fetch(json_request(url, device.token, body));
      if (!reply) {
        note(url + ": " + reply.error().message);
        // A base that never answered is down: its other paths would not answer either.
        if (!answered) break;
        continue;
      }
      answered = true;
      int status = reply->head.status;
      if (status >= 200 && status <= 299) return endpoint;
      if (status == 404) continue;
      if (status == 405) {
        HttpRequest put = json_request(url, device.token, body);
        put.method = "PUT";
        auto again = client.fetch(std::move(put));
        if (!again) {
          note(url + ": " + again.error().message);
          continue;
        }
        status = again->head.status;
        if (status >= 200 && status <= 299) return endpoint;
        if (status != 404 && status != 405) note(refusal(url, *again));
        continue;
      }
      note(refusal(url, *reply));
    }
  }
  if (failures.empty())
    failures.push_back("no compatible registration endpoint (all attempted paths returned 404/405)");
  return fail("discovery register failed: " + joined(failures));
}

Result<nlohmann::json> lookup_discovery_devices(HttpClient& client, const std::vector<std::string>& urls,
                                                const std::string& username, const std::string& token,
                                                mesh::MeshPeerList* routes) {
  std::vector<std::string> failures;
  for (const auto& base : urls) {
    const std::string url = base + "/lookup/" + http::percent_encode_component(username);
    // The token goes as it is, also when blank: the service, not this device, says it is no good.
    HttpRequest get = discovery_request("GET", url, "");
    get.headers.emplace_back("Authorization", "Bearer " + token);
    auto reply = client.fetch(std::move(get));
    if (!reply) {
      failures.push_back(url + ": " + reply.error().message);
      continue;
    }
    const int status = reply->head.status;
    const std::string http = url + ": HTTP " + std::to_string(status);
    auto parsed = parse_json(reply->body);
    if (!parsed) {
      failures.push_back(http + " " + std::string(http_reason_phrase(status)) +
                         ": parse failed: " + parsed.error().message);
      continue;
    }
    const auto error_text = [&](std::string_view otherwise) {
      const auto error = parsed->is_object() ? parsed->find("error") : parsed->end();
      return parsed->is_object() && error != parsed->end() && error->is_string() ? error->get<std::string>()
                                                                                 : std::string(otherwise);
    };
    if (status == 401 || status == 403) {
      failures.push_back(http +
                         ": the discovery server did not accept this device token, so this is not an empty "
                         "account - sign in again to fix it");
      continue;
    }
    if (status < 200 || status > 299) {
      failures.push_back(http + ": " + error_text("no reason given"));
      continue;
    }
    if (parsed->is_object() && parsed->value("ok", nlohmann::json()) == false) {
      failures.push_back(http + ": " + error_text("the server answered ok=false without saying why"));
      continue;
    }
    return mesh::merge_discovery_devices(mesh::read_discovery_devices(*parsed),
                                         unix_seconds(client.clock().system_now()), routes);
  }
  return fail("discovery lookup failed: " + joined(failures));
}

std::optional<std::string> tailscale_endpoint(const Env& env, uint16_t port) {
  return mesh::resolve_tailscale_endpoint(env, port);
}

bool account_password_exists(db::Database& db) {
  std::string user(text::trim(db::get_setting(db, nullptr, kOwnerAccountId, "username").value_or("")));
  if (user.empty()) user = "owner";
  for (const auto& stored :
       {stored_password(db, user), db::get_setting(db, nullptr, kOwnerAccountId, "local_password")})
    if (stored && !text::trim(*stored).empty()) return true;
  return false;
}

bool tunnel_start_allowed(db::Database& db) {
  const auto record =
      parse_json(db::get_setting(db, nullptr, kOwnerAccountId, std::string(kDomainSettingsKey)).value_or(""));
  if (!record || !record->is_object() || record->value("method", nlohmann::json()) != "cloudflare")
    return false;
  return account_password_exists(db);
}

std::optional<std::string> ensure_public_endpoint(db::Database& db,
                                                  const std::optional<std::string>& tailscale,
                                                  const std::optional<std::string>& known_at_start,
                                                  const PublicTunnel& tunnel) {
  if (tailscale) {
    (void)db::upsert_setting(db, nullptr, kOwnerAccountId, "tailscale_endpoint", *tailscale);
    (void)db::upsert_setting(db, nullptr, kOwnerAccountId, "public_endpoint", *tailscale);
    (void)db::upsert_setting(db, nullptr, kOwnerAccountId, "public_endpoint_source", "tailscale");
    return tailscale;
  }
  if (tunnel.tunnel) {
    std::optional<std::string> url = mesh::current_tunnel_url(*tunnel.tunnel);
    if (!url && tunnel.may_start && tunnel.origin_port != 0) {
      if (auto started = mesh::start_cloudflared_tunnel(*tunnel.tunnel, tunnel.origin_port))
        url = std::move(*started);
      else
        log::out("[Tunnel] " + started.error().message);
    }
    if (url) {
      (void)db::upsert_setting(db, nullptr, kOwnerAccountId, "tunnel_endpoint", *url);
      (void)db::upsert_setting(db, nullptr, kOwnerAccountId, "public_endpoint", *url);
      (void)db::upsert_setting(db, nullptr, kOwnerAccountId, "public_endpoint_source", "tunnel");
      return url;
    }
  }
  if (auto saved = db::get_setting(db, nullptr, kOwnerAccountId, "public_endpoint");
      saved && !text::trim(*saved).empty())
    return saved;
  return known_at_start;
}

bool name_unnamed_device(db::Database& db, const std::string& username) {
  if (text::trim(username).empty()) return false;
  if (!text::trim(db::get_setting(db, nullptr, kOwnerAccountId, "username").value_or("")).empty())
    return false;
  return db::upsert_setting(db, nullptr, kOwnerAccountId, "username", username).has_value();
}

}  // namespace sivo::api::accounts
