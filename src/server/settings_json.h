// Settings rows that hold JSON objects: reading one as an object whatever the row holds, and the
// shallow merge with which callers lay one object over another.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "core/request_context.h"
#include "db/database.h"

namespace sivo::server {

// The current account's value of the key parsed as JSON; an empty object when the row is missing,
// the text is not JSON, or the JSON is not an object. Never fails: a database error reads as a
// missing row.
nlohmann::json load_setting_json_object(db::Database& db, const RequestContext* ctx, std::string_view key);

// When both are objects, copies every member of `source` into `target`, replacing members of the
// same name; otherwise leaves `target` as it is.
void merge_json_objects(nlohmann::json& target, const nlohmann::json& source);

}  // namespace sivo::server
