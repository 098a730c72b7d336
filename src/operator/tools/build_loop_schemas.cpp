#include "operator/tools/build_loop_schemas.h"

#include "core/json.h"
#include "screens/tool_gate.h"
#include "sivo_operator_tools_embedded.h"

namespace sivo::operator_ {

// The tools are rows of a data file the build embeds (resources/build_loop_tools.json); an empty
// list would mean the embedded file does not parse, which the tools' own tests catch.
nlohmann::json build_loop_tool_schemas() {
  Result<nlohmann::json> tools = parse_json(operator_tools_resources::build_loop_tools_json());
  return tools && tools->is_array() ? std::move(*tools) : nlohmann::json::array();
}

nlohmann::json gate_prompt_catalogue() {
  return screens::gate_catalogue_of(build_loop_tool_schemas());
}

}  // namespace sivo::operator_
