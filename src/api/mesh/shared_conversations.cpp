#include "api/mesh/shared_conversations.h"

#include <algorithm>
#include <map>

#include "api/accounts/discovery_client.h"
#include "api/common/json_answer.h"
#include "core/json.h"
#include "core/json_member.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "db/stores/conversations.h"
#include "http/query_params.h"
#include "mesh/endpoints.h"
#include "mesh/paired_peers.h"
#include "mesh/peer_client.h"

namespace sivo::api::mesh_routes {
namespace {

namespace auth = server::auth;
using nlohmann::json;

constexpr int64_t kListLimit = 50;
constexpr auto kDeviceLimit = std::chrono::seconds(3);
// How old a kept list of the paired devices the listing may use.
constexpr auto kPeerListFreshness = std::chrono::seconds(60);
constexpr std::string_view kPeerPath = "/api/mesh/conversations?limit=50";

// The device's list at its base address, the token as bearer; the answer's body, or nothing.
std::optional<std::string> ask_device(HttpClient& client, const std::string& base, const std::string& token) {
  HttpRequest get = sivo::mesh::peer_request(client, base, token, "GET", kPeerPath,
                                             std::chrono::duration_cast<std::chrono::milliseconds>(kDeviceLimit));
  auto reply = client.fetch(std::move(get));
  if (!reply) return std::nullopt;
  return reply->body;
}

}  // namespace

std::vector<json> conversations_of_answer(const std::string& body, const std::string& device_id,
                                          const std::string& device_name, const json& extra) {
  std::vector<json> out;
  auto parsed = parse_json(body);
  if (!parsed || !parsed->is_object()) return out;
  auto it = parsed->find("conversations");
  if (it == parsed->end() || !it->is_array()) return out;
  for (json item : *it) {
    if (!item.is_object()) continue;
    item["device_id"] = device_id;
    item["device_name"] = device_name;
    for (const auto& [key, value] : extra.items()) item[key] = value;
    out.push_back(std::move(item));
  }
  return out;
}

http::Response peer_conversations(http::Request& request, const MeshDeps& deps) {
  const http::QueryParams query(request.query);
  const int64_t limit = std::clamp<int64_t>(query.get_int("limit").value_or(kListLimit), 1, kListLimit);
  auto listed = db::list_recent_chat_conversations(*deps.database, &request.context, limit);
  return common::json_answer(200, json{{"conversations", listed ? *listed : json::array()}});
}

http::Response shared_conversations(http::Request& request, const MeshDeps& deps) {
  if (!auth::require_device_user(deps.keys(), request)) return auth::auth_required_response();
  std::vector<json> entries;
  if (auto local = db::list_recent_chat_conversations(*deps.database, &request.context, kListLimit);
      local && local->is_array())
    for (json item : *local) {
      item["device_id"] = deps.device_id;
      item["device_name"] = deps.device_name;
      entries.push_back(std::move(item));
    }
  const size_t total = entries.size();

  // The devices this account paired with, each at the address recorded when it was paired: the
  // token it gave us goes nowhere else.
  const int64_t account = current_account_id(&request.context);
  std::map<std::string, sivo::mesh::PairedPeer> links;
  for (sivo::mesh::PairedPeer& link : deps.mesh_sync->paired_peers.account_peers(
           account, kPeerListFreshness, *deps.database, deps.mesh_peers.get(), deps.device_id))
    links.emplace(link.device_id, std::move(link));
  for (const auto& [id, link] : links)
    if (auto body = ask_device(*deps.http_client, link.base_url, link.token))
      for (json& item : conversations_of_answer(*body, id, link.name)) entries.push_back(std::move(item));

  // The account's devices at the discovery service: asked only where a pairing of this account
  // recorded the very address the service lists (a listed address is only a claim).
  const std::string token = std::string(text::trim(
      db::get_setting(*deps.database, &request.context, kOwnerAccountId, "discovery_token").value_or("")));
  const std::string username = std::string(
      text::trim(db::get_setting(*deps.database, nullptr, kOwnerAccountId, "username").value_or("")));
  if (!token.empty() && !username.empty()) {
    const auto env = deps.effective_env();
    auto devices = accounts::lookup_discovery_devices(*deps.http_client, accounts::discovery_env_urls(env),
                                                      username, token);
    if (devices && devices->is_array())
      for (const json& record : *devices) {
        const std::string id = trimmed_text_member(record, "device_id");
        if (id.empty() || id == deps.device_id) continue;
        auto picked = sivo::mesh::pick_peer_endpoint(record);
        const std::string endpoint = picked ? *picked : trimmed_text_member(record, "endpoint");
        if (endpoint.empty()) continue;
        std::string base = endpoint;
        while (!base.empty() && base.back() == '/') base.pop_back();
        auto link = links.find(id);
        if (link == links.end() || sivo::mesh::normalize_server_base_url(link->second.base_url) !=
                                       sivo::mesh::normalize_server_base_url(base))
          continue;
        if (auto body = ask_device(*deps.http_client, base, link->second.token))
          for (json& item : conversations_of_answer(*body, id, trimmed_text_member(record, "device_name"),
                                                    json{{"source", "discovery"}, {"endpoint", endpoint}}))
            entries.push_back(std::move(item));
      }
  }
  return common::json_answer(200, json{{"conversations", std::move(entries)}, {"total", total}});
}

}  // namespace sivo::api::mesh_routes
