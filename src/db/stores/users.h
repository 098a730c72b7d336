// Accounts of this device: finding a user's id by name, creating the row when it is missing, and
// the name the chat addresses a user by.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "db/database.h"

namespace sivo::db {

// The id of the user with this name, inserting the user when there is none. The error is
// SQLite's message.
Result<int64_t> get_or_create_user_id(Database& db, std::string_view username);

// The id of the user with exactly this name; nothing when there is none. The error is SQLite's
// message.
Result<std::optional<int64_t>> find_user_id(Database& db, std::string_view username);

// The name of the user with this id; nothing when there is none or on any error.
std::optional<std::string> find_username(Database& db, int64_t user_id);

// On a read connection (never waiting for the writer): the stored name of the user with this id
// (empty when it has none), else, when there is no such row, the lowest id's; nothing when there
// are no users or on any error.
std::optional<std::string> find_username_or_first(Database& db, int64_t user_id);

}  // namespace sivo::db
