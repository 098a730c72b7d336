// A small model's call that fills the tool's arguments with the schema's own words ("path": "Path
// of the file to write", "content": "string") instead of values: it is refused with the reason and
// an example of the call with real values, rather than run (a file named after a sentence) or
// taken for a refusal of something else.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace sivo::operator_::kernel {

// The refusal of a call of `tool` whose text argument is the schema's own words for it: the
// property's description (or all of its words, two or more), its name, or its type, alone or in
// angle or curly brackets. `tools` is the turn's tool list in the kernel's form (name,
// input_schema). None when every argument is a value, or the tool is not in the list.
std::optional<std::string> schema_words_refusal(const nlohmann::json& tools, std::string_view tool,
                                                const nlohmann::json& args);

}  // namespace sivo::operator_::kernel
