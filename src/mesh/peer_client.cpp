#include "mesh/peer_client.h"

#include "core/json.h"
#include "core/json_member.h"
#include "core/public_fetch.h"
#include "core/text.h"
#include "db/stores/peer_links.h"
#include "http/tls_identity.h"
#include "mesh/endpoints.h"

namespace sivo::mesh {
namespace {

std::string trimmed_base(std::string_view url) {
  std::string base(text::trim(url));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace

bool pin_peer_token(HttpClient& client, const std::string& token, std::string_view node_id) {
  if (text::trim(token).empty()) return false;
  auto pin = http::node_id_key_pin(text::trim(node_id));
  if (!pin) return false;
  client.pin_bearer(std::string(text::trim(token)), *pin);
  return true;
}

void pin_paired_peer_tokens(HttpClient& client, db::Database& db) {
  for (const db::PeerLink& link : db::list_peer_links(db))
    if (!link.node_id.empty()) pin_peer_token(client, link.token, link.node_id);
}

bool peer_token_pinned(const HttpClient& client, std::string_view token) {
  return !token.empty() && !client.bearer_pin(text::trim(token)).empty();
}

std::string announced_node_id(HttpClient& client, std::string_view base_url, std::chrono::milliseconds limit) {
  HttpRequest ping = peer_request(client, base_url, "", "GET", "/api/ping", limit);
  if (!screen_outbound_request(ping, peer_address_policy())) return {};
  auto reply = client.fetch(std::move(ping));
  if (!reply || reply->head.status < 200 || reply->head.status > 299) return {};
  auto parsed = parse_json(reply->body);
  if (!parsed || !parsed->is_object()) return {};
  std::string id(text::trim(text_member_or(*parsed, "node_id")));
  return http::node_id_key_pin(id) ? id : std::string();
}

std::string https_base(std::string_view base_url) {
  std::string base = trimmed_base(base_url);
  const size_t scheme = base.find("://");
  return "https://" + (scheme == std::string::npos ? base : base.substr(scheme + 3));
}

std::string peer_call_base(const HttpClient& client, std::string_view base_url, std::string_view token) {
  return peer_token_pinned(client, token) ? https_base(base_url) : trimmed_base(base_url);
}

HttpRequest peer_request(const HttpClient& client, std::string_view base_url, std::string_view token,
                         std::string method, std::string_view path, std::chrono::milliseconds limit) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = peer_call_base(client, base_url, token) + std::string(path);
  const std::string bearer(text::trim(token));
  if (!bearer.empty()) request.headers.emplace_back("Authorization", "Bearer " + bearer);
  request.total_timeout = limit;
  request.connect_timeout = limit;
  request.no_proxy = true;
  return request;
}

}  // namespace sivo::mesh
