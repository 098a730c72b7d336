// Account records kept whole as one JSON document under one settings key (profiles, invites,
// organisations, connections): each change reads the document, changes it and writes it back while
// holding the lock of its (owner, key), so two concurrent changes never lose one another.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "core/keyed_locks.h"
#include "core/result.h"
#include "db/database.h"

namespace sivo::db {

using SettingsKeyLocks = KeyedLocks<std::pair<int64_t, std::string>>;

// The document stored under exactly (owner_id, key); null when missing or not JSON.
nlohmann::json read_setting_document(Database& db, int64_t owner_id, std::string_view key);

// Under the lock of (owner_id, key): reads the document (null when missing or not JSON), lets
// `change` edit it, and writes it back as compact JSON unless `change` fails (its error is
// returned and nothing is written). The error of the write is SQLite's message.
Status update_setting_document(Database& db, SettingsKeyLocks& locks, int64_t owner_id, std::string_view key,
                               const std::function<Status(nlohmann::json&)>& change);

}  // namespace sivo::db
