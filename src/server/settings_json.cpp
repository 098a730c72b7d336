#include "server/settings_json.h"

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "db/settings_store.h"

namespace sivo::server {

nlohmann::json load_setting_json_object(db::Database& db, const RequestContext* ctx, std::string_view key) {
  const auto text = db::get_setting(db, ctx, kOwnerAccountId, key);
  if (!text) return nlohmann::json::object();
  auto parsed = parse_json(*text);
  if (!parsed || !parsed->is_object()) return nlohmann::json::object();
  return std::move(*parsed);
}

void merge_json_objects(nlohmann::json& target, const nlohmann::json& source) {
  if (!target.is_object() || !source.is_object()) return;
  for (const auto& [name, value] : source.items()) target[name] = value;
}

}  // namespace sivo::server
