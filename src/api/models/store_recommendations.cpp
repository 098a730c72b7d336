#include "api/models/store_recommendations.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "api/models/setup_recommendation.h"
#include "api/models/store_labels.h"
#include "core/text.h"

namespace sivo::api::models {
namespace {

using nlohmann::json;

std::string lower_trimmed(std::string_view s) { return text::ascii_lower(text::trim(s)); }

int role_order(std::string_view role) {
  if (role == "chat") return 0;
  if (role == "operator") return 1;
  if (role == "image") return 2;
  if (role == "video") return 3;
  return 9;
}

}  // namespace

bool recommendation_matches_models(const json& rec, const std::vector<std::string>& models) {
  std::vector<std::string> keys;
  if (rec.is_object()) {
    for (const char* field : {"filename", "download_id", "model_id", "hf_repo"}) {
      const auto it = rec.find(field);
      if (it == rec.end() || !it->is_string()) continue;
      std::string key = store_model_key(it->get<std::string>());
      if (!key.empty()) keys.push_back(std::move(key));
    }
  }
  if (keys.empty()) return false;
  for (const auto& name : models) {
    const std::string key = store_model_key(name);
    if (key.empty()) continue;
    for (const auto& candidate : keys)
      if (store_model_keys_match(candidate, key)) return true;
  }
  return false;
}

json build_store_recommendations(const json& setup, const std::vector<std::string>& installed,
                                 const std::vector<std::string>& current,
                                 const std::vector<std::string>& hidden,
                                 const std::vector<SmartDefaultModel>& registry) {
  json out = json::array();
  const auto list = setup.is_object() ? setup.find("recommended_models") : setup.end();
  if (!setup.is_object() || list == setup.end() || !list->is_array()) return out;
  std::set<std::string> hidden_set;
  for (const auto& h : hidden)
    if (std::string k = lower_trimmed(h); !k.empty()) hidden_set.insert(std::move(k));

  std::vector<json> candidates;
  std::set<std::string> seen;
  for (const auto& element : *list) {
    std::string key;
    if (element.is_object()) {
      for (const char* field : {"id", "model_id", "filename"}) {
        const auto it = element.find(field);
        if (it != element.end() && it->is_string()) {
          key = lower_trimmed(it->get<std::string>());
          break;
        }
      }
    }
    if (key.empty() || !seen.insert(key).second) continue;
    const auto lower_field = [&](const char* field) {
      const auto it = element.find(field);
      return it != element.end() && it->is_string() ? text::ascii_lower(it->get<std::string>())
                                                    : std::string();
    };
    const std::string model_id = lower_field("model_id"), filename = lower_field("filename");
    if (hidden_set.contains(key) || (!model_id.empty() && hidden_set.contains(model_id)) ||
        (!filename.empty() && hidden_set.contains(filename)))
      continue;
    if (recommendation_matches_models(element, installed) || recommendation_matches_models(element, current))
      continue;
    json candidate = element;
    candidate["current_selected"] = false;
    candidate["hidden_recommendation"] = false;
    candidate["installed"] = false;
    candidate["recommendation_action"] = "download";
    candidate["recommendation_badge"] = "Recommended for you";
    candidate["recommendation_status"] = "recommended_missing";
    candidates.push_back(std::move(candidate));
  }

  std::map<std::string, int64_t> best_installed;
  for (const auto& model : registry) {
    if (!recommendation_matches_models(build_smart_default_card(model), installed)) continue;
    auto [it, fresh] = best_installed.emplace(model.role, model.recommended_rank);
    if (!fresh) it->second = std::max<int64_t>(it->second, model.recommended_rank);
  }

  struct Ranked {
    bool upgrade;
    bool optional;
    int order;
    int64_t gain;
    json recommendation;
  };
  std::vector<Ranked> ranked;
  for (auto& c : candidates) {
    const auto rank_it = c.find("recommended_rank");
    const int64_t rank = rank_it != c.end() && rank_it->is_number_integer() ? rank_it->get<int64_t>() : 0;
    const auto role_it = c.find("role");
    const std::string role = role_it != c.end() && role_it->is_string() ? role_it->get<std::string>() : "";
    const auto required = c.find("required");
    const bool optional = !(required != c.end() && required->is_boolean() && required->get<bool>());
    Ranked r{false, optional, role_order(role), rank, std::move(c)};
    if (const auto best = best_installed.find(role); best != best_installed.end()) {
      r.gain = rank - best->second;
      if (r.gain <= 0) continue;
      r.upgrade = true;
    }
    ranked.push_back(std::move(r));
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.upgrade != b.upgrade) return !a.upgrade;
    if (a.optional != b.optional) return !a.optional;
    if (a.order != b.order) return a.order < b.order;
    return a.gain > b.gain;
  });
  if (!ranked.empty()) out.push_back(std::move(ranked.front().recommendation));
  return out;
}

}  // namespace sivo::api::models
