// Reading the feature switches.
#include "chat/state/feature_flags.h"

#include <array>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/json_duplicate_key.h"
#include "core/request_context.h"
#include "db/settings_store.h"

namespace sivo::chat {

std::optional<FeatureFlags> parse_feature_flags(std::string_view document) {
  auto parsed = parse_json(document);
  if (!parsed) return std::nullopt;
  const nlohmann::json& v = *parsed;
  FeatureFlags f;
  const std::array<bool*, 6> fields = {&f.zevozu,       &f.proactive,    &f.coordinator_mode,
                                       &f.auto_continue, &f.history_snip, &f.token_budget};
  static constexpr std::array<const char*, 6> kKeys = {"zevozu",        "proactive",    "coordinator_mode",
                                                       "auto_continue", "history_snip", "token_budget"};
  if (v.is_array()) {
    if (v.size() != fields.size()) return std::nullopt;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (!v[i].is_boolean()) return std::nullopt;
      *fields[i] = v[i].get<bool>();
    }
    return f;
  }
  if (!v.is_object() || first_duplicate_key(document)) return std::nullopt;
  for (size_t i = 0; i < fields.size(); ++i) {
    const auto it = v.find(kKeys[i]);
    if (it == v.end() || !it->is_boolean()) return std::nullopt;
    *fields[i] = it->get<bool>();
  }
  return f;
}

nlohmann::ordered_json serialize_feature_flags(const FeatureFlags& f) {
  nlohmann::ordered_json out;
  out["zevozu"] = f.zevozu;
  out["proactive"] = f.proactive;
  out["coordinator_mode"] = f.coordinator_mode;
  out["auto_continue"] = f.auto_continue;
  out["history_snip"] = f.history_snip;
  out["token_budget"] = f.token_budget;
  return out;
}

FeatureFlags load_feature_flags(db::Database& db) {
  const std::optional<std::string> stored = db::read_setting_row(db, kOwnerAccountId, "feature_flags");
  if (!stored) return FeatureFlags{};
  return parse_feature_flags(*stored).value_or(FeatureFlags{});
}

}  // namespace sivo::chat
