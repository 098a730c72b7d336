// The one model the store suggests downloading next: from the setup recommendation's models, what
// the user did not dismiss, has not installed or in use, and that would improve on an installed
// model of its role; required models and first-time roles before upgrades.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "api/models/smart_defaults_registry.h"

namespace sivo::api::models {

// True when the recommendation object names one of the models (by the store's model keys).
bool recommendation_matches_models(const nlohmann::json& recommendation,
                                   const std::vector<std::string>& models);
// At most one recommendation object.
nlohmann::json build_store_recommendations(const nlohmann::json& setup,
                                           const std::vector<std::string>& installed,
                                           const std::vector<std::string>& current,
                                           const std::vector<std::string>& hidden,
                                           const std::vector<SmartDefaultModel>& registry);

}  // namespace sivo::api::models
