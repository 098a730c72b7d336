#include "db/feature_switch.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "core/json_depth.h"
#include "core/request_context.h"
#include "core/text.h"
#include "db/settings_store.h"

namespace sivo::db {

std::optional<bool> parse_switch_text(std::string_view text) {
  const std::string word = text::ascii_lower(text::trim(text));
  if (word == "1" || word == "true" || word == "on" || word == "yes") return true;
  if (word == "0" || word == "false" || word == "off" || word == "no") return false;
  return std::nullopt;
}

namespace {

std::optional<bool> switch_in_app_settings(Database& db, std::string_view key) {
  const auto document = read_setting_row(db, kOwnerAccountId, "app_settings");
  if (!document) return std::nullopt;
  const auto value = parse_json_or_discarded(*document);
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(key);
  if (it == value.end()) return std::nullopt;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number_integer()) return it->get<int64_t>() != 0;
  if (it->is_string()) return parse_switch_text(it->get<std::string>());
  return std::nullopt;
}

}  // namespace

FeatureSwitch resolve_feature_switch(Database& db, std::string_view key, const Env& env,
                                     std::optional<std::string_view> env_name, bool default_on) {
  std::vector<std::pair<std::optional<bool>, const char*>> sources;
  const auto row = read_setting_row(db, kOwnerAccountId, key);
  sources.emplace_back(row ? parse_switch_text(*row) : std::nullopt, "settings");
  sources.emplace_back(switch_in_app_settings(db, key), "app_settings");
  if (env_name) {
    const auto value = env.get(std::string(*env_name));
    sources.emplace_back(value ? parse_switch_text(*value) : std::nullopt, "env");
  }
  for (const auto& [value, source] : sources)
    if (value == false) return {false, source};
  for (const auto& [value, source] : sources)
    if (value == true) return {true, source};
  return {default_on, "default"};
}

}  // namespace sivo::db
