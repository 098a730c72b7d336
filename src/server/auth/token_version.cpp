#include "server/auth/token_version.h"

#include <charconv>
#include <string>

#include "core/text.h"
#include "db/settings_store.h"
#include "db/stores/device_grants.h"

namespace sivo::server::auth {

int64_t current_token_version(db::Database& db) {
  const auto stored = db::get_setting(db, nullptr, kOwnerAccountId, "token_version");
  if (!stored) return 0;
  const std::string_view text = text::trim(*stored);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return 0;
  return value;
}

int64_t bump_token_version(db::Database& db) {
  const int64_t next = current_token_version(db) + 1;
  (void)db::upsert_setting(db, nullptr, kOwnerAccountId, "token_version", std::to_string(next));
  return next;
}

Result<int64_t> retire_account_tokens(db::Database& db, int64_t account_id, bool owner,
                                      int64_t now_unix_seconds) {
  if (owner) return bump_token_version(db);
  if (auto revoked = db::revoke_user_device_grants(db, account_id, now_unix_seconds, "peer"); !revoked)
    return std::unexpected(revoked.error());
  return current_token_version(db);
}

}  // namespace sivo::server::auth
