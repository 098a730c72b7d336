// Reading the user's display name.
#include "chat/prompt/user_display_name.h"

#include <array>

#include "core/text.h"
#include "db/database.h"
#include "db/stores/users.h"

namespace sivo::chat {
namespace {

constexpr std::array<std::string_view, 12> kRoleWords = {"user",  "owner",     "admin",   "administrator",
                                                         "root",  "guest",     "default", "me",
                                                         "local", "localuser", "account", "unknown"};
constexpr std::array<std::string_view, 4> kTestPrefixes = {"e2e_", "browser_", "test_", "test-"};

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
  const std::optional<std::string> name = db::find_username_or_first(db, account_id);
  if (!name) return std::nullopt;
  std::string trimmed(text::trim(*name));
  if (trimmed.empty() || is_placeholder_user_name(trimmed)) return std::nullopt;
  return trimmed;
}

}  // namespace sivo::chat
