#include "api/accounts/account_import.h"

#include <nlohmann/json.hpp>

#include "api/accounts/discovery_client.h"
#include "core/http_client.h"
#include "core/http_reason.h"
#include "core/json.h"
#include "core/request_context.h"
#include "core/text.h"
#include "core/time.h"
#include "db/settings_store.h"
#include "mesh/discovery_merge.h"

namespace sivo::api::accounts {
namespace {

constexpr auto kCallLimit = std::chrono::seconds(6);

std::string trim_trailing_slashes(std::string_view text) {
  std::string_view t = text::trim(text);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

HttpRequest json_post(const std::string& url, const nlohmann::json& body) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = dump_json(body);
  request.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kCallLimit);
  request.total_timeout = kCallLimit;
  return request;
}

}  // namespace

Result<ImportConfirmation> discovery_login_with(HttpClient& client, const std::vector<std::string>& urls,
                                                const std::string& username, const std::string& password,
                                                mesh::MeshPeerList* routes) {
  if (urls.empty()) return fail("no discovery server is configured on this device");
  std::vector<std::string> failures;
  for (const auto& base : urls) {
    auto reply = client.fetch(json_post(base + "/login", {{"username", username}, {"password", password}}));
    if (!reply) {
      failures.push_back(base + ": " + reply.error().message);
      continue;
    }
    auto parsed = parse_json(reply->body);
    if (!parsed) {
      failures.push_back(base + ": parse failed: " + parsed.error().message);
      continue;
    }
    if (auto refused = sign_in_answer_refusal(reply->head.status, *parsed)) {
      failures.push_back(base + ": " + *refused);
      continue;
    }
    ImportConfirmation ok;
    ok.discovery_base_url = base;
    ok.discovery_token = parsed->at("token").get<std::string>();
    ok.devices = mesh::merge_discovery_devices(mesh::read_discovery_devices(*parsed),
                                               unix_seconds(client.clock().system_now()), routes);
    return ok;
  }
  std::string joined;
  for (const auto& f : failures) joined += (joined.empty() ? "" : " | ") + f;
  return fail("discovery login failed: " + joined);
}

std::optional<std::string> sign_in_answer_refusal(int status, const nlohmann::json& answer) {
  if (answer.is_object()) {
    if (auto error = answer.find("error"); error != answer.end() && error->is_string())
      return error->get<std::string>();
  }
  if (status < 200 || status > 299) {
    std::string why = "HTTP " + std::to_string(status);
    if (answer.is_object()) {
      if (auto detail = answer.find("detail"); detail != answer.end() && detail->is_string())
        why += ": " + detail->get<std::string>();
    }
    return why;
  }
  if (!answer.is_object()) return "the sign-in answer is not a JSON object";
  const auto token = answer.find("token");
  if (token == answer.end() || !token->is_string() ||
      text::trim(token->get_ref<const std::string&>()).empty())
    return "the sign-in answer carries no token";
  return std::nullopt;
}

Result<ImportConfirmation> discovery_login(const std::vector<std::string>& urls, const std::string& username,
                                           const std::string& password) {
  if (urls.empty()) return fail("no discovery server is configured on this device");
  HttpClient client;
  return discovery_login_with(client, urls, username, password);
}

std::vector<std::string> account_auth_urls(const Env& env) {
  const auto value = env.get("SIVO_ACCOUNT_AUTH_URL");
  if (!value) return {};
  std::string url = trim_trailing_slashes(*value);
  if (url.empty()) return {};
  return {url};
}

Result<ImportConfirmation> confirm_account_elsewhere(const Env& env, db::Database& db,
                                                     const std::string& username,
                                                     const std::string& password) {
  const auto discovery_urls = discovery_base_urls(env, db);
  const auto auth_urls = account_auth_urls(env);
  std::optional<HttpClient> client;
  if (!discovery_urls.empty() || !auth_urls.empty()) client.emplace();

  std::string discovery_error;
  if (client) {
    auto discovered = discovery_login_with(*client, discovery_urls, username, password);
    if (discovered) return discovered;
    discovery_error = discovered.error().message;
  } else {
    discovery_error = "no discovery server is configured on this device";
  }

  std::vector<std::string> errors;
  for (const auto& base : auth_urls) {
    const std::string url = base + "/auth/login";
    auto reply = client->fetch(json_post(url, {{"username", username}, {"password", password}}));
    if (!reply) {
      errors.push_back(url + ": " + reply.error().message);
      continue;
    }
    if (reply->head.status < 200 || reply->head.status > 299) {
      // The status as its line reads ("401 Unauthorized"); the bare code when it has no phrase.
      std::string status = std::to_string(reply->head.status);
      if (const std::string_view phrase = http_reason_phrase(reply->head.status); !phrase.empty())
        status += " " + std::string(phrase);
      errors.push_back(url + ": HTTP " + status + ": " + reply->body);
      continue;
    }
    return ImportConfirmation{};
  }
  std::string joined;
  for (const auto& e : errors) joined += (joined.empty() ? "" : " | ") + e;
  return fail("discovery: " + discovery_error + "; account auth: " + joined);
}

}  // namespace sivo::api::accounts
