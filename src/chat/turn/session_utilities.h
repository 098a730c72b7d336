// Small reads the chat turns make at fixed points: a conversation's standing directives, the image
// paths among a message's attachments, and a catalogue item's entry and memory need.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/request_context.h"

namespace sivo::db {
class Database;
}

namespace sivo::chat {

// The requirements the person stated for a conversation (the account's settings value
// "standing_directives:<id>", a JSON list of texts); empty for an id of 0 or below, a missing
// value, one that does not parse, and items that are not text. Blocking.
std::vector<std::string> load_standing_directives(db::Database& db, const RequestContext& ctx,
                                                  int64_t conversation_id);

// The trimmed paths of at most the first 4 picture attachments that have a path (the pictures a
// turn describes before it answers; `attachment_is_image` says which attachments are pictures).
std::vector<std::string> image_attachment_paths(const nlohmann::json& attachments);

// The first entry of the image model catalogue whose "id" equals the item's "id" string; none
// when there is no such entry, or the item has no "id" string.
std::optional<nlohmann::json> find_catalog_model(const nlohmann::json& catalog, const nlohmann::json& item);

// The item's "min_ram_gb" as a number, when it is one.
std::optional<double> min_ram_gb_of(const nlohmann::json& item);

}  // namespace sivo::chat
