// The per-application control map: what the window evidence showed of how the application in
// front can be driven (its menu probes, rows, overlays and the routes its own files name),
// remembered as one operator memory per application fingerprint, so a later look at the same
// application hands the model the routes that were seen before.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "db/memory/memory_access.h"

namespace sivo::operator_ {

// "desktop_app_control_map:" and the fingerprint of the evidence's primary window; none without one.
std::optional<std::string> desktop_app_control_map_key(const nlohmann::json& app_control_evidence);

// The map object of one application, condensed from its app-control evidence and the resource
// evidence in it.
nlohmann::json desktop_app_control_map(const nlohmann::json& app_control_evidence);

// The memory text of a map: the fingerprint, the lists a search should find, then the map itself
// (cut at 3200 characters).
std::string desktop_app_control_map_summary(const nlohmann::json& map);

// Recalls the earlier maps of the evidence's application (as the memory's account sees them) into
// its "known_app_control_maps", then stores the new map under that account. Recall and save
// failures leave the evidence as it was; evidence without a primary window is left alone.
void remember_desktop_app_control_map(const db::MemoryAccess& memory, nlohmann::json& window_evidence);

}  // namespace sivo::operator_
