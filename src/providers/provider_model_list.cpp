// Provider model lists.
#include "providers/provider_model_list.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "core/text.h"
#include "core/text_scan.h"

namespace sivo::providers {
namespace {

using nlohmann::json;

std::string without_models_prefix(std::string id) {
  if (id.starts_with("models/")) id.erase(0, 7);
  return id;
}

const json* array_member(const json& answer, const char* key) {
  if (!answer.is_object()) return nullptr;
  auto it = answer.find(key);
  return it != answer.end() && it->is_array() ? &*it : nullptr;
}

std::vector<std::string> string_members(const json* array, const char* key) {
  std::vector<std::string> out;
  if (!array) return out;
  for (const auto& e : *array) {
    if (!e.is_object()) continue;
    auto it = e.find(key);
    if (it != e.end() && it->is_string()) out.push_back(it->get<std::string>());
  }
  return out;
}

}  // namespace

ModelIdSortKey model_id_sort_key(std::string_view id) {
  ModelIdSortKey key;
  for (size_t i = 0; i < id.size();) {
    if (id[i] < '0' || id[i] > '9') {
      ++i;
      continue;
    }
    uint64_t value = 0;
    bool overflow = false;
    for (; i < id.size() && id[i] >= '0' && id[i] <= '9'; ++i) {
      if (!overflow) {
        value = value * 10 + static_cast<uint64_t>(id[i] - '0');
        overflow = value > std::numeric_limits<uint32_t>::max();
      }
    }
    key.first.push_back(overflow ? 0 : static_cast<uint32_t>(value));
  }
  key.second = text::ascii_lower(id);
  return key;
}

std::vector<std::string> merge_model_ids(const std::vector<std::string>& fetched,
                                         const std::vector<std::string>& configured) {
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const auto* list : {&fetched, &configured}) {
    for (const auto& raw : *list) {
      std::string id = text::trimmed(raw);
      if (id.empty() || !seen.insert(text::ascii_lower(id)).second) continue;
      kept.push_back(std::move(id));
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [](const std::string& a, const std::string& b) {
    return model_id_sort_key(b) < model_id_sort_key(a);
  });
  return kept;
}

std::vector<std::string> read_ollama_tag_names(const json& answer) {
  return string_members(array_member(answer, "models"), "name");
}

std::vector<std::string> read_openai_model_ids(const json& answer) {
  return string_members(array_member(answer, "data"), "id");
}

std::vector<std::string> read_google_model_ids(const json& answer) {
  std::vector<std::string> out;
  for (auto& name : string_members(array_member(answer, "models"), "name")) {
    std::string id = without_models_prefix(std::move(name));
    if (id.find("gemini") != std::string::npos) out.push_back(std::move(id));
  }
  return out;
}

std::vector<std::string> read_listed_model_ids(const json& answer) {
  const json* list = nullptr;
  if (answer.is_object()) {
    if (auto it = answer.find("data"); it != answer.end()) {
      list = &*it;
    } else if (auto m = answer.find("models"); m != answer.end()) {
      list = &*m;
    }
  }
  if (!list || !list->is_array()) list = answer.is_array() ? &answer : nullptr;
  std::vector<std::string> out;
  if (!list) return out;
  for (const auto& e : *list) {
    std::string id;
    if (e.is_string()) {
      id = e.get<std::string>();
    } else if (e.is_object() && e.contains("id") && e["id"].is_string()) {
      id = e["id"].get<std::string>();
    } else if (e.is_object() && e.contains("name") && e["name"].is_string()) {
      id = e["name"].get<std::string>();
    } else {
      continue;
    }
    id = without_models_prefix(std::move(id));
    if (!text::is_blank(id)) out.push_back(std::move(id));
  }
  return out;
}

}  // namespace sivo::providers
