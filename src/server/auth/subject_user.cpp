#include "server/auth/subject_user.h"

#include "core/request_context.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "db/statement.h"
#include "db/stores/users.h"
#include "server/auth/token_checks.h"

namespace sivo::server::auth {

Result<int64_t> resolve_subject_user_id(db::Database& db, std::string_view subject) {
  const std::string_view name = text::trim(subject);
  if (name.empty()) return kOwnerAccountId;
  const auto stored = db::get_setting(db, nullptr, kOwnerAccountId, "username");
  const std::string owner_name(stored ? text::trim(*stored) : std::string_view{});
  if (!owner_name.empty() && text::ascii_lower(owner_name) == text::ascii_lower(name)) return kOwnerAccountId;

  {
    auto reader = db.lock_read_connection();
    auto select = db::Statement::prepare_cached(reader, "SELECT id FROM users WHERE username = ?1");
    if (select) {
      select->bind(1, name);
      if (auto row = select->step(); row && *row) return select->column_int64(0);
    }
  }
  // Before the owner names the device account, an unknown name is the owner's first sign-in; a
  // name that already has its own row (a sub-account) must never become the owner.
  if (owner_name.empty()) return kOwnerAccountId;
  {
    // Id 1 must be the owner's before any other user row is made.
    auto writer = db.lock_database_connection();
    auto insert = db::Statement::prepare(writer.get(),
                                         "INSERT OR IGNORE INTO users (id, username) VALUES (1, 'owner')");
    if (!insert) return std::unexpected(insert.error());
    if (auto status = insert->run(); !status) return std::unexpected(status.error());
  }
  return db::get_or_create_user_id(db, name);
}

std::optional<std::string> account_subject_name(db::Database& db, int64_t account_id) {
  if (account_id == kOwnerAccountId) {
    std::string owner(text::trim(device_account_name(db)));
    return owner.empty() ? std::string("owner") : owner;
  }
  auto reader = db.lock_read_connection();
  auto select = db::Statement::prepare_cached(reader, "SELECT COALESCE(username, '') FROM users WHERE id = ?1");
  if (!select) return std::nullopt;
  select->bind(1, account_id);
  auto row = select->step();
  if (!row || !*row) return std::nullopt;
  std::string name(text::trim(select->column_text(0)));
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace sivo::server::auth
