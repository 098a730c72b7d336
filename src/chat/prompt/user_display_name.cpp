// Reading the user's display name.
#include "chat/prompt/user_display_name.h"

#include <array>

#include "core/text.h"
#include "db/database.h"
#include "db/statement.h"

namespace sivo::chat {
namespace {

constexpr std::array<std::string_view, 12> kRoleWords = {"user",  "owner",     "admin",   "administrator",
                                                         "root",  "guest",     "default", "me",
                                                         "local", "localuser", "account", "unknown"};
constexpr std::array<std::string_view, 4> kTestPrefixes = {"e2e_", "browser_", "test_", "test-"};

std::optional<std::string> first_name(db::ConnectionGuard& guard, std::string_view sql,
                                      std::optional<int64_t> id) {
  auto stmt = db::Statement::prepare_cached(guard, sql);
  if (!stmt) return std::nullopt;
  if (id) stmt->bind(1, *id);
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return stmt->column_text(0);
}

}  // namespace

bool is_placeholder_user_name(std::string_view name) {
  const std::string n = text::ascii_lower(text::trim(name));
  for (auto w : kRoleWords) {
    if (n == w) return true;
  }
  for (auto p : kTestPrefixes) {
    if (n.starts_with(p)) return true;
  }
  return false;
}

std::optional<std::string> current_user_display_name(db::Database& db, int64_t account_id) {
  // A read of the read pool, never of the writer: a turn reads the name for its system prompt side
  // by side with its memory recall, which goes without memory whenever the writer is held.
  auto guard = db.lock_read_connection();
  std::optional<std::string> name =
      first_name(guard, "SELECT COALESCE(username, '') FROM users WHERE id = ?1", account_id);
  if (!name)
    name =
        first_name(guard, "SELECT COALESCE(username, '') FROM users ORDER BY id ASC LIMIT 1", std::nullopt);
  if (!name) return std::nullopt;
  std::string trimmed(text::trim(*name));
  if (trimmed.empty() || is_placeholder_user_name(trimmed)) return std::nullopt;
  return trimmed;
}

}  // namespace sivo::chat
