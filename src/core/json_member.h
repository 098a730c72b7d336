// Reading one text member of a JSON object that came from outside, where a missing member, one of
// another type, or a value that is not an object at all all mean "use the fallback".
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace sivo {

// The member `key` of `object` when `object` is an object and the member is a string; `fallback`
// otherwise.
inline std::string text_member_or(const nlohmann::json& object, std::string_view key,
                                  std::string_view fallback = "") {
  if (!object.is_object()) return std::string(fallback);
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

}  // namespace sivo
