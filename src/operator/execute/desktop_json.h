// Readers of the desktop's window evidence and of a desktop call's arguments, shared by the
// redirects: an array under a JSON pointer (empty when absent) and an integer argument.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

namespace sivo::operator_::execute {

inline const nlohmann::json& evidence_array_at(const nlohmann::json& evidence, const char* pointer) {
  static const nlohmann::json kEmpty = nlohmann::json::array();
  const nlohmann::json::json_pointer at(pointer);
  if (!evidence.is_object() || !evidence.contains(at) || !evidence.at(at).is_array()) return kEmpty;
  return evidence.at(at);
}

inline std::optional<int64_t> integer_arg(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find(key);
  if (it == args.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

}  // namespace sivo::operator_::execute
