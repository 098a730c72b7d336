#include "db/settings_store.h"

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>

#include "db/row_reading.h"
#include "db/like_pattern.h"
#include "db/statement.h"

namespace sivo::db {
namespace {

constexpr std::string_view kDeviceWideKeys[] = {
    // identity and access
    "device_id", "device_name", "jwt_secret", "token_version", "trusted_origins",
    // features and events
    "feature_flags", "security_events",
    // reachability
    "discovery_url", "sivo_discovery_url", "public_endpoint", "public_endpoint_source", "tunnel_endpoint",
    "tailscale_endpoint", "channel_webhook_secret",
    // model choice
    "active_model", "operator_model", "support_model", "preferred_media_model", "operator_last_local_model",
    "operator_last_requested_model", "provider_fallbacks", "agent_model_router", "semantic_intent_port",
    "semantic_intent_model",
    // local model lanes
    "operator_lanes", "chat_slots", "chat_slots_effective", "chat_slots_ceiling", "kv_cache_type",
    "prefill_ubatch_tokens", "turnip_prefill_ubatch_tokens", "llama_main_gpu_indices",
    "llama_operator_gpu_indices", "llama_reserved_gpu_indices", "ngram_speculative_decoding",
    "long_context_prefill_chunk_tokens", "long_context_cache_reuse_tokens",
    "long_context_acceleration_window", "yarn_context_tokens", "chat_context_window_override",
    "chat_stable_history_cap_tokens", "inference_limits",
    // GPU and media runtime
    "gpu_mode", "vram_idle_unload_minutes", "auto_evict_idle_minutes", "video_cuda_visible_devices",
    "media_cuda_visible_devices", "media_runtime_autostart", "pool_probe",
    // skills and autonomy
    "skill_enabled_overrides", "helper_trial_ledger_v1", "last_skill_lifecycle_run", "self_extension_enabled", "proactive_enabled",
    // the shared scaffold every account's runs may follow, and the owner's token that opens it
    "sivolith_global_scaffolds_v1", "sivolith_global_promotion_owner_approved",
    // the local sign-in of this device
    "username", "local_password"};

constexpr std::string_view kLocalPasswordPrefix = "local_password_";
constexpr std::string_view kLocalEmailPrefix = "local_email_";

}  // namespace

bool is_device_wide_setting(std::string_view key) {
  if (key.empty()) return false;
  if (key.starts_with(kLocalPasswordPrefix) || key.starts_with(kLocalEmailPrefix)) return true;
  return std::ranges::find(kDeviceWideKeys, key) != std::end(kDeviceWideKeys);
}

bool is_secret_setting(std::string_view key) {
  return key == "jwt_secret" || key == "channel_webhook_secret" || key == "local_password" ||
         key == "sivolith_global_promotion_owner_approved" ||
         key.starts_with(kLocalPasswordPrefix);
}

int64_t settings_owner_id(int64_t account_id, std::string_view key) {
  if (account_id == kOwnerAccountId || is_device_wide_setting(key)) return kOwnerAccountId;
  return account_id;
}

std::optional<std::string> get_setting(Database& db, const RequestContext* ctx, int64_t account_id,
                                       std::string_view key) {
  return read_setting_row(db, settings_owner_id(resolve_account_id(account_id, ctx), key), key);
}

std::optional<std::optional<std::string>> find_kept_setting(Database& db, const RequestContext* ctx,
                                                            int64_t account_id, std::string_view key) {
  if (!SettingsCache::keeps(key)) return std::nullopt;
  return db.settings_cache().find(settings_owner_id(resolve_account_id(account_id, ctx), key), key);
}

std::optional<std::string> read_setting_row(Database& db, int64_t owner_id, std::string_view key) {
  SettingsCache& cache = db.settings_cache();
  const bool kept = SettingsCache::keeps(key);
  uint64_t generation = 0;
  if (kept) {
    if (auto hit = cache.find(owner_id, key)) return std::move(*hit);
    generation = cache.generation();
  }
  auto reader = db.lock_read_connection();
  auto stmt = Statement::prepare_cached(reader, "SELECT value FROM settings WHERE user_id = ?1 AND key = ?2");
  if (!stmt) return std::nullopt;
  stmt->bind(1, owner_id).bind(2, key);
  auto row = stmt->step();
  if (!row) return std::nullopt;  // an error is not an answer worth keeping
  std::optional<std::string> value = *row ? stmt->column_if_text(0) : std::nullopt;
  if (kept) cache.keep(owner_id, key, value, generation);
  return value;
}

std::vector<int64_t> setting_owner_ids(Database& db, std::string_view key) {
  std::vector<int64_t> owners;
  auto reader = db.lock_read_connection();
  auto stmt =
      Statement::prepare(reader.get(), "SELECT user_id FROM settings WHERE key = ?1 ORDER BY user_id");
  if (!stmt) return owners;
  stmt->bind(1, key);
  each_row(*stmt, [&](const Statement& row) { owners.push_back(row.column_int64(0)); });
  return owners;
}

Status upsert_setting(Database& db, const RequestContext* ctx, int64_t account_id, std::string_view key,
                      std::string_view value) {
  const int64_t owner = settings_owner_id(resolve_account_id(account_id, ctx), key);
  Status written;
  {
    auto writer = db.lock_database_connection();
    auto stmt = Statement::prepare(
        writer.get(),
        "INSERT INTO settings (user_id, key, value, updated_at) "
        "VALUES (?1, ?2, ?3, datetime('now')) "
        "ON CONFLICT(user_id, key) DO UPDATE SET value = ?3, updated_at = datetime('now')");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, owner).bind(2, key).bind(3, value);
    written = stmt->run();
  }
  // Once the statement is done and committed, whether it succeeded or not: a failed write leaves
  // the row as it was, and dropping the cache then costs one read.
  if (SettingsCache::keeps(key)) db.settings_cache().forget_all();
  return written;
}

std::vector<SettingRow> query_settings_like(Database& db, const RequestContext* ctx,
                                            std::string_view prefix) {
  const int64_t account = current_account_id(ctx);
  std::vector<int64_t> owners = {account};
  if (account != kOwnerAccountId) owners.push_back(kOwnerAccountId);
  const std::string pattern = like_escaped(prefix) + "%";

  std::vector<SettingRow> kept;
  auto writer = db.lock_database_connection();
  auto stmt =
      Statement::prepare(writer.get(),
                         "SELECT key, value FROM settings WHERE user_id = ?1 AND key LIKE ?2 ESCAPE '\\' "
                         "ORDER BY updated_at DESC");
  if (!stmt) return kept;
  for (int64_t owner : owners) {
    stmt->reset();
    stmt->bind(1, owner).bind(2, pattern);
    while (true) {
      auto row = stmt->step();
      if (!row || !*row) break;
      auto key = stmt->column_if_text(0);
      auto value = stmt->column_if_text(1);
      if (!key || !value) continue;
      // Account keys come only from the account's own rows, device-wide keys only from user 1's.
      if (settings_owner_id(account, *key) != owner || is_secret_setting(*key)) continue;
      const bool seen = std::ranges::any_of(kept, [&](const SettingRow& r) { return r.key == *key; });
      if (!seen) kept.push_back({std::move(*key), std::move(*value)});
    }
  }
  return kept;
}

Status save_setting_json(Database& db, const RequestContext* ctx, std::string_view key,
                         const nlohmann::json& value) {
  std::string text;
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception&) {
    text = "{}";  // e.g. a string that is not valid UTF-8
  }
  return upsert_setting(db, ctx, kOwnerAccountId, key, text);
}

}  // namespace sivo::db
