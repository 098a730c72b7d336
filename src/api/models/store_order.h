// The order of the model store's results: relevance to the search words first (query score,
// then quality score), then the user's sort mode; items that compare equal keep the hub's order
// (the caller sorts stably).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace sivo::api::models {

// 0 (best) to 5: known quantizers first, altered or merged repositories last.
int publisher_tier(const nlohmann::json& item);
// green 0, orange 1, unknown (and any other text) 2, red 3.
int device_fit_rank(std::string_view colour);
// Whether `a` goes before `b` for the trimmed search text and the lower-cased sort mode.
bool compare_store_models(std::string_view q, std::string_view sort, const nlohmann::json& a,
                          const nlohmann::json& b);

}  // namespace sivo::api::models
