// What a Node bundle's package.json must honour of its request: real version strings for every
// dependency (never a sibling project file), no dependencies when the request forbids them, the
// Express runtime when the request names Express, CommonJS when the request wires require(...),
// and a start script that launches the bundle's entry file (exactly the requested command when
// the request gives one).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_::bundles {

// The first rule the parsed package.json breaks, or nothing. `task` is the run's request after its
// heading, as the run cleaned it (never cleaned again here), `deliverables` the paths of every file of the
// bundle.
std::optional<std::string> node_package_json_defect(std::string_view task, const nlohmann::json& package,
                                                    const std::vector<std::string>& deliverables);

}  // namespace sivo::operator_::bundles
