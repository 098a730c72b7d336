#include "db/stores/peer_links.h"

#include "core/text.h"
#include "db/settings_store.h"
#include "db/statement.h"

namespace sivo::db {
namespace {

constexpr std::string_view kTokenPrefix = "peer_token_";
constexpr std::string_view kEndpointPrefix = "peer_endpoint_";

}  // namespace

Status store_peer_link(Database& db, const RequestContext* ctx, std::string_view device_id,
                       std::string_view base_url, std::string_view token) {
  const std::string id(device_id);
  if (auto stored = upsert_setting(db, ctx, kOwnerAccountId, std::string(kEndpointPrefix) + id, base_url);
      !stored)
    return stored;
  if (token.empty()) return {};
  return upsert_setting(db, ctx, kOwnerAccountId, std::string(kTokenPrefix) + id, token);
}

Status forget_peer_link(Database& db, const RequestContext* ctx, std::string_view device_id) {
  const std::string id(device_id);
  if (auto done = upsert_setting(db, ctx, kOwnerAccountId, std::string(kTokenPrefix) + id, ""); !done)
    return done;
  return upsert_setting(db, ctx, kOwnerAccountId, std::string(kEndpointPrefix) + id, "");
}

std::vector<PeerLink> list_peer_links(Database& db) {
  std::vector<PeerLink> links;
  auto reader = db.lock_read_connection();
  auto stmt = Statement::prepare(reader.get(),
                                 "SELECT t.user_id, substr(t.key, 12), t.value, e.value FROM settings t JOIN "
                                 "settings e ON e.user_id = t.user_id AND e.key = 'peer_endpoint_' || "
                                 "substr(t.key, 12) WHERE t.key LIKE 'peer\\_token\\_%' ESCAPE '\\' ORDER BY "
                                 "t.user_id, t.key");
  if (!stmt) return links;
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) break;
    PeerLink link{stmt->column_int64(0), stmt->column_text(1), std::string(text::trim(stmt->column_text(3))),
                  std::string(text::trim(stmt->column_text(2)))};
    if (link.device_id.empty() || link.token.empty() || link.base_url.empty()) continue;
    links.push_back(std::move(link));
  }
  return links;
}

}  // namespace sivo::db
