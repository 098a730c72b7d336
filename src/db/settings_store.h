// Settings store: the key-value rows of the settings table and the rule that decides who owns a
// key. Every key belongs to one account or to the device as a whole; device-wide keys live under
// user 1 whoever reads or writes them.
//
// Accounts: every operation that takes an account id passes it through resolve_account_id with
// the caller's RequestContext, so account 1 means "whoever is current" (the owner when `ctx` is
// null, as during start-up); any other id is used as given.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/request_context.h"
#include "core/result.h"
#include "db/database.h"

namespace sivo::db {

struct SettingRow {
  std::string key;
  std::string value;
};

// True for keys stored under user 1 for every account (exact, case-sensitive match).
bool is_device_wide_setting(std::string_view key);
// True for device-wide secrets (the token-signing secret, the webhook secret, the local sign-in
// passwords): readable by key, never returned by a listing.
bool is_secret_setting(std::string_view key);

// 1 when the account is 1 or the key is device-wide, else the account.
int64_t settings_owner_id(int64_t account_id, std::string_view key);

// The value of the key for the account (resolved, then mapped to its owner), read on the read
// pool. Nothing when there is no row or on any error. The few hot keys of SettingsCache are
// answered from memory after their first read: write those only through upsert_setting.
std::optional<std::string> get_setting(Database& db, const RequestContext* ctx, int64_t account_id,
                                       std::string_view key);
// What get_setting would answer, from the settings cache alone: nothing when the cache does not
// hold the key for that owner (only get_setting knows then). It never touches the database, so an
// io thread may call it.
std::optional<std::optional<std::string>> find_kept_setting(Database& db, const RequestContext* ctx,
                                                            int64_t account_id, std::string_view key);
// The value stored under exactly this owner; nothing when missing, not text, or on any error.
std::optional<std::string> read_setting_row(Database& db, int64_t owner_id, std::string_view key);

// The user ids that hold a row of exactly this key, ascending; empty on a database error.
std::vector<int64_t> setting_owner_ids(Database& db, std::string_view key);

// Inserts or replaces the value and moves updated_at to now. The error is SQLite's message.
Status upsert_setting(Database& db, const RequestContext* ctx, int64_t account_id, std::string_view key,
                      std::string_view value);

// The settings visible to the current account whose key begins with `prefix` (taken literally;
// ASCII letters match in either case): the account's own rows, newest first, then the device-wide
// rows of user 1, newest first; each key once. Secrets are left out. Empty on a database error.
std::vector<SettingRow> query_settings_like(Database& db, const RequestContext* ctx, std::string_view prefix);

// Stores the value as compact JSON text ("{}" when it cannot be serialised) for the current
// account.
Status save_setting_json(Database& db, const RequestContext* ctx, std::string_view key,
                         const nlohmann::json& value);

}  // namespace sivo::db
