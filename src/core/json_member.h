// Reading one text member of a JSON object that came from outside, where a missing member, one of
// another type, or a value that is not an object at all all mean "use the fallback".
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/text.h"

namespace sivo {

// The member `key` of `object` when `object` is an object and the member is a string; nothing
// otherwise.
inline std::optional<std::string> text_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The same with `fallback` where it gives nothing.
inline std::string text_member_or(const nlohmann::json& object, std::string_view key,
                                  std::string_view fallback = "") {
  std::optional<std::string> text = text_member(object, key);
  return text ? std::move(*text) : std::string(fallback);
}

// The member `key` of `object` as it is, or null when `object` is no object or lacks it (a copy of
// an outside value that keeps "absent" and "null" alike).
inline nlohmann::json member_or_null(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nlohmann::json(nullptr) : *it;
}

// The text member with the white space at its ends cut; "" where it gives nothing.
inline std::string trimmed_text_member(const nlohmann::json& object, std::string_view key) {
  const std::optional<std::string> text = text_member(object, key);
  return text ? std::string(text::trim(*text)) : std::string();
}

}  // namespace sivo
