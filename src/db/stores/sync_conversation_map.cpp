#include "db/stores/sync_conversation_map.h"

#include <charconv>

#include "core/json.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "db/statement.h"

namespace sivo::db {
namespace {

constexpr std::string_view kPrefix = "sync_conv_map_";
constexpr std::string_view kAliasPrefix = "sync_conv_alias_";
constexpr std::string_view kTitleStampPrefix = "sync_title_stamp_";

std::optional<int64_t> parse_id(std::string_view text) {
  text = text::trim(text);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string sync_conv_map_key(std::string_view origin_device, int64_t peer_conversation_id) {
  return std::string(kPrefix) + std::string(origin_device) + "_" + std::to_string(peer_conversation_id);
}

std::optional<int64_t> lookup_synced_conversation(Database& db, const RequestContext* ctx,
                                                  std::string_view origin_device,
                                                  int64_t peer_conversation_id) {
  if (peer_conversation_id < 1 || text::trim(origin_device).empty()) return std::nullopt;
  auto stored = get_setting(db, ctx, kOwnerAccountId, sync_conv_map_key(origin_device, peer_conversation_id));
  if (!stored)
    stored = get_setting(
        db, ctx, kOwnerAccountId,
        std::string(kAliasPrefix) + std::string(origin_device) + "_" + std::to_string(peer_conversation_id));
  if (!stored) return std::nullopt;
  return parse_id(*stored);
}

Status remember_synced_conversation(Database& db, const RequestContext* ctx, std::string_view origin_device,
                                    int64_t peer_conversation_id, int64_t local_conversation_id) {
  return upsert_setting(db, ctx, kOwnerAccountId, sync_conv_map_key(origin_device, peer_conversation_id),
                        std::to_string(local_conversation_id));
}

Status remember_conversation_alias(Database& db, const RequestContext* ctx, std::string_view copy_device,
                                   int64_t copy_id, int64_t local_conversation_id) {
  return upsert_setting(db, ctx, kOwnerAccountId,
                        std::string(kAliasPrefix) + std::string(copy_device) + "_" + std::to_string(copy_id),
                        std::to_string(local_conversation_id));
}

std::string conversation_sync_identity(sqlite3* connection, int64_t account, std::string_view own_device_id,
                                       int64_t local_conversation_id) {
  const std::string own = std::string(own_device_id) + "_" + std::to_string(local_conversation_id);
  auto stmt =
      Statement::prepare(connection,
                         "SELECT key FROM settings WHERE user_id = ?1 AND key LIKE 'sync\\_conv\\_map\\_%' "
                         "ESCAPE '\\' AND trim(value) = ?2 ORDER BY updated_at DESC, rowid DESC");
  if (!stmt) return own;
  stmt->bind(1, account).bind(2, std::to_string(local_conversation_id));
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) break;
    const std::string key = stmt->column_text(0);
    const std::string_view rest = std::string_view(key).substr(kPrefix.size());
    const size_t cut = rest.rfind('_');
    if (cut == std::string_view::npos || cut == 0) continue;
    const auto peer_id = parse_id(rest.substr(cut + 1));
    if (!peer_id || *peer_id < 1) continue;
    return std::string(rest);
  }
  return own;
}

std::optional<std::pair<std::string, int64_t>> synced_conversation_origin(Database& db,
                                                                          const RequestContext* ctx,
                                                                          int64_t local_conversation_id) {
  const std::string wanted = std::to_string(local_conversation_id);
  for (const SettingRow& row : query_settings_like(db, ctx, kPrefix)) {
    if (text::trim(row.value) != wanted) continue;
    const std::string_view rest = std::string_view(row.key).substr(kPrefix.size());
    const size_t cut = rest.rfind('_');
    if (cut == std::string_view::npos || cut == 0) continue;
    const auto peer_id = parse_id(rest.substr(cut + 1));
    if (!peer_id || *peer_id < 1) continue;
    return std::make_pair(std::string(rest.substr(0, cut)), *peer_id);
  }
  return std::nullopt;
}

bool title_stamp_wins(const TitleStamp& incoming, const std::optional<TitleStamp>& held) {
  if (!held) return true;
  if (incoming.hlc != held->hlc) return incoming.hlc > held->hlc;
  return incoming.device > held->device;
}

std::optional<TitleStamp> read_conversation_title_stamp(Database& db, const RequestContext* ctx,
                                                        int64_t local_conversation_id) {
  auto stored = get_setting(db, ctx, kOwnerAccountId,
                            std::string(kTitleStampPrefix) + std::to_string(local_conversation_id));
  if (!stored) return std::nullopt;
  auto parsed = parse_json(*stored);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto hlc = parsed->find("hlc");
  const auto device = parsed->find("device");
  if (hlc == parsed->end() || !hlc->is_number_integer() || device == parsed->end() || !device->is_string())
    return std::nullopt;
  return TitleStamp{hlc->get<int64_t>(), device->get<std::string>()};
}

Status remember_conversation_title_stamp(Database& db, const RequestContext* ctx, int64_t local_conversation_id,
                                         const TitleStamp& stamp) {
  return upsert_setting(db, ctx, kOwnerAccountId,
                        std::string(kTitleStampPrefix) + std::to_string(local_conversation_id),
                        dump_json(nlohmann::json{{"hlc", stamp.hlc}, {"device", stamp.device}}));
}

}  // namespace sivo::db
