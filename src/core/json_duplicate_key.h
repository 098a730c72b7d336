// Finding a repeated key in a JSON text. nlohmann keeps the last of two equal keys silently;
// records that refuse a repeated field ask this first.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace sivo {

// The first key that appears twice in one object anywhere in the text; nothing when none does or
// when the text is not JSON.
std::optional<std::string> first_duplicate_key(std::string_view text);

// A JSON text read once through the parse entry: its value (discarded when the text is not JSON)
// and the first key that appears twice in one object, which the value keeps only the last of;
// `repeated` holds every key that appears twice in some object.
struct JsonWithDuplicate {
  nlohmann::json value;
  std::optional<std::string> duplicate;
  std::set<std::string> repeated;
};
JsonWithDuplicate parse_json_noting_duplicate(std::string_view text);

}  // namespace sivo
