// The kernel's own answer to tool_search: the words of the query looked up in the names and
// descriptions of the whole tool catalogue, leaving out the tools the model already has. What is
// found (at most eight, with the general tools compute and bash when they are not yet offered)
// becomes callable from the next turn on.
#pragma once

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_::kernel {

struct ToolSearchAnswer {
  std::string text;                // the call's result
  std::vector<std::string> added;  // the found tools, then the general ones, to offer from now on
};

// `catalogue` is a JSON array of tool schemas (a name at "/function/name" or "name", a description
// at "/function/description" or "description"); `offered` are the tools the model already has.
ToolSearchAnswer search_kernel_tools(std::string_view query, const nlohmann::json& catalogue,
                                     const std::set<std::string>& offered);

// A catalogue schema in the kernel's own form ({name, description, input_schema}).
nlohmann::json kernel_form_of_schema(const nlohmann::json& schema);

}  // namespace sivo::operator_::kernel
