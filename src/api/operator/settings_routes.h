// The UI's settings: the `app_settings` document merged with the settings other parts keep in rows
// of their own (read by any signed-in caller, changed by the owner, mirrored to the account's other
// devices through the sync log), the six feature switches, the fixed list of client features, and
// the UI's friction reports kept as incidents.
#pragma once

#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/time.h"
#include "db/settings_document.h"
#include "server/route_table.h"

namespace sivo::db {
class Database;
}

namespace sivo::api::operator_routes {

// The row and sync-log text of a value: null "", booleans "1"/"0", a text as it is, anything else
// its compact JSON.
std::string setting_text(const nlohmann::json& value);
// One change of the account's settings: the document, the rows that back keys of their own, the
// sync log of keys that are not device-wide, and the proactive switch when its key is written.
void apply_settings_change(db::Database& db, db::SettingsKeyLocks& locks, const Clock& clock, int64_t account,
                           const std::string& device_id, const nlohmann::json& body,
                           std::atomic<bool>* proactive);

server::RouteTable settings_routes();

}  // namespace sivo::api::operator_routes
