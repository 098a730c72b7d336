// The six device-wide feature switches, kept as one JSON document under the settings key
// `feature_flags` of user 1: an object with the six keys, or an array of six booleans in field
// order. A document that is missing or not exactly that gives all six defaults, never a mix.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

namespace sivo::db {
class Database;
}

namespace sivo::chat {

struct FeatureFlags {
  bool zevozu = false;
  bool proactive = true;
  bool coordinator_mode = false;
  bool auto_continue = true;
  bool history_snip = true;
  bool token_budget = true;
  bool operator==(const FeatureFlags&) const = default;
};

// The flags of a stored document; nothing when it does not read strictly.
std::optional<FeatureFlags> parse_feature_flags(std::string_view document);
// {"zevozu", "proactive", "coordinator_mode", "auto_continue", "history_snip", "token_budget"},
// each a boolean, in that order: the form the feature-flag routes send.
nlohmann::ordered_json serialize_feature_flags(const FeatureFlags& flags);
// The stored flags, or the defaults. Never fails.
FeatureFlags load_feature_flags(db::Database& db);

}  // namespace sivo::chat
