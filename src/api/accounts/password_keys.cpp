#include "api/accounts/password_keys.h"

#include "core/request_context.h"
#include "db/settings_store.h"

namespace sivo::api::accounts {

std::string password_key(std::string_view name) { return "local_password_" + std::string(name); }

std::optional<std::string> stored_password(db::Database& db, std::string_view name) {
  if (auto own = db::get_setting(db, nullptr, kOwnerAccountId, password_key(name))) return own;
  if (name == "owner") return db::get_setting(db, nullptr, kOwnerAccountId, "local_password");
  return std::nullopt;
}

void store_password_hash(db::Database& db, std::string_view name, std::string_view hash) {
  (void)db::upsert_setting(db, nullptr, kOwnerAccountId, password_key(name), hash);
  if (name == "owner") (void)db::upsert_setting(db, nullptr, kOwnerAccountId, "local_password", hash);
}

}  // namespace sivo::api::accounts
