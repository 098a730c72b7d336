// The short, fixed tool list of one clean-build turn instead of the whole catalogue: a few file,
// browser and web tools of the catalogue (the narrow or the wide allow-list, and any further
// names), the four precise line-edit tools, app control with the app-control tool bus, and an
// explicit task_complete. SIVO_CLEAN_BUILD_ALL_TOOLS offers the whole catalogue instead.
#pragma once

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "core/env.h"

namespace sivo::operator_::kernel {

// SIVO_CLEAN_BUILD_ALL_TOOLS: "1", or "true" or "on" in any case (trimmed).
bool clean_build_all_tools(const Env& env);

// The tools in the function-calling form, over `catalogue` (the native catalogue for the run's
// messages; a value that is not a list gives no catalogue tools).
nlohmann::json clean_build_tools(const nlohmann::json& catalogue, bool narrow,
                                 const std::set<std::string>& further, bool tool_bus, const Env& env);

}  // namespace sivo::operator_::kernel
