#include "db/stores/peer_links.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "db/statement.h"

namespace sivo::db {
namespace {

constexpr std::string_view kTokenPrefix = "peer_token_";
constexpr std::string_view kEndpointPrefix = "peer_endpoint_";
constexpr std::string_view kRoutesPrefix = "peer_routes_";
constexpr std::string_view kNodeIdPrefix = "peer_node_id_";
constexpr size_t kRoutesKept = 16;

}  // namespace

Status store_peer_link(Database& db, const RequestContext* ctx, std::string_view device_id,
                       std::string_view base_url, std::string_view token) {
  const std::string id(device_id);
  if (auto stored = upsert_setting(db, ctx, kOwnerAccountId, std::string(kEndpointPrefix) + id, base_url);
      !stored)
    return stored;
  const std::string url(text::trim(base_url));
  if (!url.empty()) {
    std::vector<std::string> known = peer_route_candidates(db, ctx, id);
    if (std::ranges::find(known, url) == known.end()) {
      known.push_back(url);
      if (known.size() > kRoutesKept) known.erase(known.begin());
      if (auto kept = upsert_setting(db, ctx, kOwnerAccountId, std::string(kRoutesPrefix) + id,
                                     dump_json(nlohmann::json(known)));
          !kept)
        return kept;
    }
  }
  if (token.empty()) return {};
  return upsert_setting(db, ctx, kOwnerAccountId, std::string(kTokenPrefix) + id, token);
}

Status store_peer_node_id(Database& db, const RequestContext* ctx, std::string_view device_id,
                          std::string_view node_id) {
  return upsert_setting(db, ctx, kOwnerAccountId, std::string(kNodeIdPrefix) + std::string(device_id),
                        text::trim(node_id));
}

std::string peer_node_id(Database& db, const RequestContext* ctx, std::string_view device_id) {
  const auto stored =
      get_setting(db, ctx, kOwnerAccountId, std::string(kNodeIdPrefix) + std::string(device_id));
  return stored ? std::string(text::trim(*stored)) : std::string();
}

std::vector<std::string> peer_route_candidates(Database& db, const RequestContext* ctx,
                                               std::string_view device_id) {
  std::vector<std::string> out;
  const auto stored =
      get_setting(db, ctx, kOwnerAccountId, std::string(kRoutesPrefix) + std::string(device_id));
  if (!stored) return out;
  auto parsed = parse_json(*stored);
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& value : *parsed)
    if (value.is_string() && !text::trim(value.get<std::string>()).empty())
      out.emplace_back(text::trim(value.get<std::string>()));
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Status forget_peer_link(Database& db, const RequestContext* ctx, std::string_view device_id) {
  const std::string id(device_id);
  if (auto done = upsert_setting(db, ctx, kOwnerAccountId, std::string(kTokenPrefix) + id, ""); !done)
    return done;
  if (auto done = upsert_setting(db, ctx, kOwnerAccountId, std::string(kRoutesPrefix) + id, ""); !done)
    return done;
  if (auto done = upsert_setting(db, ctx, kOwnerAccountId, std::string(kNodeIdPrefix) + id, ""); !done)
    return done;
  return upsert_setting(db, ctx, kOwnerAccountId, std::string(kEndpointPrefix) + id, "");
}

std::vector<PeerLink> list_peer_links(Database& db) {
  std::vector<PeerLink> links;
  auto reader = db.lock_read_connection();
  auto stmt = Statement::prepare(reader.get(),
                                 "SELECT t.user_id, substr(t.key, 12), t.value, e.value, n.value FROM settings t JOIN "
                                 "settings e ON e.user_id = t.user_id AND e.key = 'peer_endpoint_' || "
                                 "substr(t.key, 12) LEFT JOIN settings n ON n.user_id = t.user_id AND n.key = "
                                 "'peer_node_id_' || substr(t.key, 12) WHERE t.key LIKE 'peer\\_token\\_%' "
                                 "ESCAPE '\\' ORDER BY t.user_id, t.key");
  if (!stmt) return links;
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) break;
    PeerLink link{stmt->column_int64(0), stmt->column_text(1), std::string(text::trim(stmt->column_text(3))),
                  std::string(text::trim(stmt->column_text(2))), std::string(text::trim(stmt->column_text(4)))};
    if (link.device_id.empty() || link.token.empty() || link.base_url.empty()) continue;
    links.push_back(std::move(link));
  }
  return links;
}

}  // namespace sivo::db
