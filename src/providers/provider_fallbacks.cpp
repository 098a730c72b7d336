// Reading the fallback map and building a spec's fallback chain.
#include "providers/provider_fallbacks.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/model_ref.h"
#include "core/text.h"
#include "db/settings_store.h"

namespace sivo::providers {

using nlohmann::json;

namespace {

std::vector<std::string> trimmed_texts(const json& value) {
  std::vector<std::string> out;
  if (value.is_string()) {
    auto t = text::trim(value.get_ref<const std::string&>());
    if (!t.empty()) out.emplace_back(t);
  } else if (value.is_array()) {
    for (const auto& item : value) {
      if (!item.is_string()) continue;
      auto t = text::trim(item.get_ref<const std::string&>());
      if (!t.empty()) out.emplace_back(t);
    }
  }
  return out;
}

}  // namespace

ProviderFallbackMap parse_provider_fallback_map(const json& value) {
  ProviderFallbackMap map;
  if (value.is_object()) {
    for (const auto& [key, entry] : value.items()) {
      auto list = trimmed_texts(entry);
      if (list.empty()) continue;
      // Lower-cased as the save route keeps them, so a map from `app_settings` serves a model name
      // written in any case; of two names that give one key, the later in byte order wins.
      map[text::to_lower(text::trim(key))] = std::move(list);
    }
  } else if (value.is_array()) {
    auto list = trimmed_texts(value);
    if (!list.empty()) map["default"] = std::move(list);
  }
  return map;
}

ProviderFallbackMap load_provider_fallbacks(db::Database& db, const RequestContext* ctx) {
  if (auto stored = db::get_setting(db, ctx, kOwnerAccountId, kProviderFallbacksSetting)) {
    if (auto parsed = parse_json(*stored)) {
      auto map = parse_provider_fallback_map(*parsed);
      if (!map.empty()) return map;
    }
  }
  if (auto app = db::get_setting(db, ctx, kOwnerAccountId, "app_settings")) {
    if (auto parsed = parse_json(*app);
        parsed && parsed->is_object() && parsed->contains("provider_fallbacks")) {
      return parse_provider_fallback_map((*parsed)["provider_fallbacks"]);
    }
  }
  return {};
}

std::vector<std::string> build_model_fallback_chain(std::string_view spec, const ProviderFallbackMap& map) {
  auto trimmed = std::string(text::trim(spec));
  if (trimmed.empty() || trimmed.find('/') == std::string::npos) return {};
  std::vector<std::string> chain{trimmed};
  const std::string keys[] = {trimmed, split_provider_model(trimmed).first, "default"};
  for (const auto& key : keys) {
    // The save route keeps its keys lower-cased: a spec written with capitals finds them too.
    auto it = map.find(key);
    if (it == map.end()) it = map.find(text::to_lower(key));
    if (it == map.end()) continue;
    for (const auto& candidate : it->second) {
      auto c = std::string(text::trim(candidate));
      if (c.empty() || c.find('/') == std::string::npos) continue;
      if (std::find(chain.begin(), chain.end(), c) != chain.end()) continue;
      chain.push_back(std::move(c));
    }
  }
  return chain;
}

}  // namespace sivo::providers
