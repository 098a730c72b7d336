#include "db/feature_switch.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/json_depth.h"
#include "core/request_context.h"
#include "core/text.h"
#include "db/settings_store.h"

namespace sivo::db {

std::optional<bool> parse_switch_word(std::string_view text) {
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
  // A whole number counts only where it fits a signed 64-bit integer: read as one, a larger
  // unsigned value would wrap and speak for a value nobody wrote.
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return it->get<uint64_t>() != 0;
  }
  if (it->is_number_integer()) return it->get<int64_t>() != 0;
  if (it->is_string()) return parse_switch_word(it->get<std::string>());
  return std::nullopt;
}

}  // namespace

FeatureSwitchDecision resolve_feature_switch(Database& db, std::string_view key, const Env& env,
                                             std::optional<std::string_view> env_name, bool default_on) {
  std::vector<std::pair<std::optional<bool>, const char*>> sources;
  const auto row = read_setting_row(db, kOwnerAccountId, key);
  sources.emplace_back(row ? parse_switch_word(*row) : std::nullopt, "row");
  sources.emplace_back(switch_in_app_settings(db, key), "app_settings");
  if (env_name) {
    const auto value = env.get(std::string(*env_name));
    sources.emplace_back(value ? parse_switch_word(*value) : std::nullopt, "environment");
  }
  FeatureSwitchDecision decided{.key = std::string(key), .decided_by = "default", .enabled = default_on};
  const auto first_with = [&sources, &decided](bool wanted) {
    for (const auto& [value, source] : sources)
      if (value == wanted) {
        decided.decided_by = source;
        decided.enabled = wanted;
        return true;
      }
    return false;
  };
  if (!first_with(false)) (void)first_with(true);
  decided.epoch = record_switch_epoch(db, key, decided.enabled);
  return decided;
}

uint64_t record_switch_epoch(Database& db, std::string_view key, bool on) {
  const std::string row_key = std::string(key) + "__switch_epoch";
  const std::string stored = read_setting_row(db, kOwnerAccountId, row_key).value_or("");
  uint64_t epoch = 0;
  if (const size_t colon = stored.find(':'); colon != std::string::npos) {
    const std::string number(text::trim(std::string_view(stored).substr(0, colon)));
    const bool digits =
        !number.empty() && number.size() <= 20 &&
        std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
      try {
        epoch = std::stoull(number);
      } catch (const std::exception&) {
        epoch = 0;
      }
    }
    if (parse_switch_word(std::string_view(stored).substr(colon + 1)) == on) return epoch;
  }
  if (epoch != std::numeric_limits<uint64_t>::max()) ++epoch;
  (void)upsert_setting(db, nullptr, kOwnerAccountId, row_key, std::to_string(epoch) + (on ? ":1" : ":0"));
  return epoch;
}

}  // namespace sivo::db
