#include "api/accounts/discovery_client.h"

#include "core/json.h"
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
constexpr std::string_view kVersion = "1.3.6";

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

// The answer's "error" or "detail" text, else its body cut short.
std::string answer_reason(const HttpResponse& reply) {
  auto parsed = parse_json(reply.body);
  if (parsed && parsed->is_object())
    for (const char* key : {"error", "detail", "message"})
      if (auto it = parsed->find(key); it != parsed->end() && it->is_string()) return it->get<std::string>();
  return std::string(text::trim(reply.body.substr(0, 200)));
}

bool says_account_exists(const std::string& body) {
  const std::string lowered = text::ascii_lower(body);
  return lowered.find("already exists") != std::string::npos ||
         lowered.find("already registered") != std::string::npos;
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
  bool only_missing_paths = true;
  for (const auto& base : urls) {
    bool address_done = false;
    for (const char* path : {"/register", "/signup", "/auth/register", "/api/register"}) {
      auto reply = client.fetch(json_request(base + path, "", body));
      if (!reply) {
        failures.push_back(base + path + ": " + reply.error().message);
        only_missing_paths = false;
        address_done = true;
        break;
      }
      const int status = reply->head.status;
      if ((status >= 200 && status <= 299) || says_account_exists(reply->body)) return {};
      if (status == 404 || status == 405) continue;
      failures.push_back(base + path + ": HTTP " + std::to_string(status) + ": " + answer_reason(*reply));
      only_missing_paths = false;
      address_done = true;
      break;
    }
    if (!address_done) failures.push_back(base + ": no register path answered");
  }
  if (only_missing_paths)
    return fail("no compatible account register endpoint (all attempted paths returned 404/405)");
  return fail(joined(failures));
}

Result<std::string> register_device_with_discovery(HttpClient& client, const std::vector<std::string>& urls,
                                                   const DeviceRegistration& device) {
  if (device.canonical_port != 0 && device.port != device.canonical_port)
    return fail("not registering: this copy of Sivo is on port " + std::to_string(device.port) +
                ", not the installation's port " + std::to_string(device.canonical_port));
  std::vector<std::string> failures;
  if (urls.empty()) failures.push_back("no discovery server is configured on this device");
  const std::string endpoint = device.endpoint ? std::string(text::trim(*device.endpoint)) : "";
  if (endpoint.empty()) failures.push_back("could not determine a valid public endpoint");
  if (!failures.empty()) return fail("discovery register failed: " + joined(failures));
  const std::string kind = mesh::classify_endpoint_kind(endpoint);
  const nlohmann::json body = {
      {"capabilities", nlohmann::json::object()},
      {"device_id", device.device_id},
      {"device_name", device.device_name},
      {"endpoint", endpoint},
      {"endpoint_candidates", nlohmann::json::array({endpoint})},
      {"endpoint_source", kind},
      {"port", device.port},
      {"tailscale_endpoint", kind == "tailscale" ? nlohmann::json(endpoint) : nlohmann::json()},
      {"version", kVersion}};
  bool only_missing_paths = true;
  for (const auto& base : urls) {
    for (const char* path : {"/devices/register", "/register_device"}) {
      auto reply = client.fetch(json_request(base + path, device.token, body));
      if (!reply) {
        failures.push_back(base + path + ": " + reply.error().message);
        only_missing_paths = false;
        break;
      }
      const int status = reply->head.status;
      if (status >= 200 && status <= 299) return endpoint;
      if (status == 404 || status == 405) continue;
      failures.push_back(base + path + ": HTTP " + std::to_string(status) + ": " + answer_reason(*reply));
      only_missing_paths = false;
      break;
    }
  }
  if (only_missing_paths)
    failures.push_back("no compatible registration endpoint (all attempted paths returned 404/405)");
  return fail("discovery register failed: " + joined(failures));
}

Result<nlohmann::json> lookup_discovery_devices(HttpClient& client, const std::vector<std::string>& urls,
                                                const std::string& username, const std::string& token) {
  if (urls.empty()) return fail("no discovery server is configured on this device");
  std::vector<std::string> failures;
  for (const auto& base : urls) {
    auto reply = client.fetch(
        discovery_request("GET", base + "/lookup/" + http::percent_encode_component(username), token));
    if (!reply) {
      failures.push_back(base + ": " + reply.error().message);
      continue;
    }
    if (reply->head.status < 200 || reply->head.status > 299) {
      failures.push_back(base + ": HTTP " + std::to_string(reply->head.status) + ": " +
                         answer_reason(*reply));
      continue;
    }
    auto parsed = parse_json(reply->body);
    if (!parsed || !parsed->is_object()) {
      failures.push_back(base + ": parse failed: " + (parsed ? "not a JSON object" : parsed.error().message));
      continue;
    }
    if (parsed->value("ok", nlohmann::json()) != true) {
      const auto error = parsed->find("error");
      failures.push_back(base + ": " +
                         (error != parsed->end() && error->is_string()
                              ? error->get<std::string>()
                              : std::string("the server answered ok=false without saying why")));
      continue;
    }
    nlohmann::json devices = nlohmann::json::array();
    if (auto list = parsed->find("devices"); list != parsed->end() && list->is_array())
      for (const auto& record : *list)
        if (mesh::pick_peer_endpoint(record)) devices.push_back(record);
    return mesh::merge_discovery_devices(devices, unix_seconds(std::chrono::system_clock::now()));
  }
  return fail(joined(failures));
}

std::optional<std::string> tailscale_endpoint(const Env& env, uint16_t port) {
  return mesh::resolve_tailscale_endpoint(env, port);
}

std::optional<std::string> ensure_public_endpoint(db::Database& db,
                                                  const std::optional<std::string>& tailscale,
                                                  const std::optional<std::string>& known_at_start) {
  if (tailscale) {
    (void)db::upsert_setting(db, nullptr, kOwnerAccountId, "tailscale_endpoint", *tailscale);
    (void)db::upsert_setting(db, nullptr, kOwnerAccountId, "public_endpoint", *tailscale);
    (void)db::upsert_setting(db, nullptr, kOwnerAccountId, "public_endpoint_source", "tailscale");
    return tailscale;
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
