// The name the chat addresses its user by: the account's stored user name unless it is a role
// word or a test account's placeholder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sivo::db {
class Database;
}

namespace sivo::chat {

// Trimmed and ASCII lower-cased: a role word ("user", "owner", "admin", ...) or a name that
// begins "e2e_", "browser_", "test_" or "test-".
bool is_placeholder_user_name(std::string_view name);

// Blocking, on a read connection (never waiting for the writer). The current account's user name
// (the lowest user id's when the account has no row), trimmed; nothing when it is empty, a
// placeholder, or unreadable.
std::optional<std::string> current_user_display_name(db::Database& db, int64_t account_id);

}  // namespace sivo::chat
