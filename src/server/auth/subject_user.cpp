#include "server/auth/subject_user.h"

#include "core/request_context.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "db/statement.h"
#include "db/stores/users.h"
#include "server/auth/token_checks.h"

namespace sivo::server::auth {

namespace {

// The id of the users row with exactly this name.
std::optional<int64_t> exact_user_row(db::Database& db, std::string_view name) {
  auto reader = db.lock_read_connection();
  auto select = db::Statement::prepare_cached(reader, "SELECT id FROM users WHERE username = ?1");
  if (!select) return std::nullopt;
  select->bind(1, name);
  if (auto row = select->step(); row && *row) return select->column_int64(0);
  return std::nullopt;
}

std::string trimmed_device_name(db::Database& db) {
  const auto stored = db::get_setting(db, nullptr, kOwnerAccountId, "username");
  return std::string(stored ? text::trim(*stored) : std::string_view{});
}

}  // namespace

Result<int64_t> resolve_subject_user_id(db::Database& db, std::string_view subject) {
  const std::string_view name = text::trim(subject);
  if (name.empty()) return kOwnerAccountId;
  if (auto row = exact_user_row(db, name)) return *row;
  const std::string owner_name = trimmed_device_name(db);
  if (!owner_name.empty() && text::ascii_lower(owner_name) == text::ascii_lower(name)) return kOwnerAccountId;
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

bool subject_is_owner(db::Database& db, std::string_view subject) {
  // A name with another account's row is that account's, whatever the device is called.
  if (auto row = exact_user_row(db, text::trim(subject)); row && *row != kOwnerAccountId) return false;
  if (subject == "owner") return true;
  const auto stored = db::get_setting(db, nullptr, kOwnerAccountId, "username");
  return stored && subject == *stored;
}

Result<std::optional<NameHolder>> account_holding_name(db::Database& db, std::string_view name) {
  const std::string wanted(text::trim(name));
  if (wanted.empty()) return std::optional<NameHolder>{};
  auto reader = db.lock_read_connection();
  // SQLite's lower() folds ASCII letters only, as text::ascii_lower does.
  auto rows = db::Statement::prepare_cached(
      reader, "SELECT id, username FROM users WHERE lower(username) = lower(?1) AND id != 1 LIMIT 1");
  if (!rows) return std::unexpected(rows.error());
  rows->bind(1, wanted);
  auto row = rows->step();
  if (!row) return std::unexpected(row.error());
  if (*row) return std::optional<NameHolder>{NameHolder{rows->column_int64(0), rows->column_text(1)}};

  const std::string lowered = text::ascii_lower(wanted);
  auto device = db::Statement::prepare_cached(
      reader, "SELECT value FROM settings WHERE user_id = 1 AND key = 'username'");
  if (!device) return std::unexpected(device.error());
  auto device_row = device->step();
  if (!device_row) return std::unexpected(device_row.error());
  const std::string owner_name(*device_row ? text::trim(device->column_text(0)) : std::string_view{});
  if (lowered == "owner") return std::optional<NameHolder>{NameHolder{kOwnerAccountId, "owner"}};
  if (!owner_name.empty() && text::ascii_lower(owner_name) == lowered)
    return std::optional<NameHolder>{NameHolder{kOwnerAccountId, owner_name}};

  auto keys = db::Statement::prepare_cached(
      reader,
      "SELECT substr(key, 16) FROM settings WHERE user_id = 1 AND key LIKE 'local\\_password\\_%' "
      "ESCAPE '\\' AND lower(substr(key, 16)) = lower(?1) LIMIT 1");
  if (!keys) return std::unexpected(keys.error());
  keys->bind(1, wanted);
  auto key = keys->step();
  if (!key) return std::unexpected(key.error());
  if (*key) return std::optional<NameHolder>{NameHolder{0, keys->column_text(0)}};
  return std::optional<NameHolder>{};
}

std::optional<std::string> account_subject_name(db::Database& db, int64_t account_id) {
  if (account_id == kOwnerAccountId) {
    std::string owner(text::trim(device_account_name(db)));
    return owner.empty() ? std::string("owner") : owner;
  }
  auto reader = db.lock_read_connection();
  auto select =
      db::Statement::prepare_cached(reader, "SELECT COALESCE(username, '') FROM users WHERE id = ?1");
  if (!select) return std::nullopt;
  select->bind(1, account_id);
  auto row = select->step();
  if (!row || !*row) return std::nullopt;
  std::string name(text::trim(select->column_text(0)));
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace sivo::server::auth
