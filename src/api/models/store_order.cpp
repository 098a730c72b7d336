#include "api/models/store_order.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "api/models/store_labels.h"
#include "core/text.h"

namespace sivo::api::models {
namespace {

using nlohmann::json;

// A non-negative whole number, stored signed or unsigned (items built in code hold signed ones).
uint64_t unsigned_of(const json& item, const char* key) {
  const auto it = item.find(key);
  if (it == item.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  const int64_t value = it->get<int64_t>();
  return value > 0 ? static_cast<uint64_t>(value) : 0;
}
int64_t signed_of(const json& item, const char* key) {
  const auto it = item.find(key);
  return it != item.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}
double number_of(const json& item, const char* key) {
  const auto it = item.find(key);
  return it != item.end() && it->is_number() ? it->get<double>() : 0.0;
}
std::string text_of(const json& item, const char* key, const char* fallback = "") {
  const auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

// -1 when a goes first, 1 when b does, 0 when this key does not decide.
template <class T>
int descending(const T& a, const T& b) {
  return a > b ? -1 : (a < b ? 1 : 0);
}
template <class T>
int ascending(const T& a, const T& b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

int compare_relevance(std::string_view q, const json& a, const json& b) {
  if (q.empty()) return 0;
  if (int c = descending(signed_of(a, "query_score"), signed_of(b, "query_score"))) return c;
  return descending(signed_of(a, "quality_score"), signed_of(b, "quality_score"));
}

int compare_by_mode(std::string_view sort, const json& a, const json& b) {
  const uint64_t da = unsigned_of(a, "downloads"), db = unsigned_of(b, "downloads");
  const uint64_t la = unsigned_of(a, "likes"), lb = unsigned_of(b, "likes");
  const double pa = number_of(a, "param_b"), pb = number_of(b, "param_b");
  if (sort == "recent") {
    if (int c = ascending(publisher_tier(a), publisher_tier(b))) return c;
    if (int c = descending(text_of(a, "last_modified"), text_of(b, "last_modified"))) return c;
    if (int c = descending(da, db)) return c;
    return descending(la, lb);
  }
  if (sort == "smallest" || sort == "largest") {
    if (int c = sort == "smallest" ? ascending(pa, pb) : descending(pa, pb)) return c;
    if (int c = descending(da, db)) return c;
    return descending(la, lb);
  }
  if (sort == "liked") {
    if (int c = descending(la, lb)) return c;
    if (int c = descending(da, db)) return c;
    return descending(pa, pb);
  }
  if (sort == "fit") {
    const int ra = device_fit_rank(text_of(a, "device_fit", "unknown"));
    const int rb = device_fit_rank(text_of(b, "device_fit", "unknown"));
    if (int c = ascending(ra, rb)) return c;
    if (ra == 0 || ra == 1) {
      if (int c = descending(pa, pb)) return c;
      return descending(da, db);
    }
    if (ra == 3) {
      if (int c = ascending(number_of(a, "estimated_gb"), number_of(b, "estimated_gb"))) return c;
      return descending(da, db);
    }
    if (int c = descending(da, db)) return c;
    return descending(la, lb);
  }
  if (int c = descending(da, db)) return c;
  if (int c = descending(la, lb)) return c;
  if (int c = descending(signed_of(a, "quality_score"), signed_of(b, "quality_score"))) return c;
  return descending(pa, pb);
}

}  // namespace

int publisher_tier(const json& item) {
  const std::string author = text::to_lower(text_of(item, "author"));
  int tier = 2;
  if (author == "unsloth" || author == "lmstudio-community" || author == "qwen" ||
      author == "openresearchtools" || author == kPublisherHandleA)
    tier = 0;
  else if (author == kPublisherHandleB)
    tier = 1;
  const std::string id = text::to_lower(text_of(item, "id"));
  static constexpr std::string_view kAltered[] = {"uncensored",    "abliterated",   "abliterix", "heretic",
                                                  "special_split", "special-split", "merged"};
  for (std::string_view word : kAltered) {
    if (id.find(word) != std::string::npos) return tier + 3;
  }
  return tier;
}

int device_fit_rank(std::string_view colour) {
  if (colour == "green") return 0;
  if (colour == "orange") return 1;
  if (colour == "red") return 3;
  return 2;
}

bool compare_store_models(std::string_view q, std::string_view sort, const json& a, const json& b) {
  if (int c = compare_relevance(q, a, b)) return c < 0;
  return compare_by_mode(sort, a, b) < 0;
}

}  // namespace sivo::api::models
