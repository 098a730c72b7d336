// JSON helpers: the one way to serialise (compact, never throwing on text that is not valid
// UTF-8, which model and web output often is) and to parse into a Result.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "core/result.h"

namespace sivo {

// Compact serialisation; invalid UTF-8 inside strings is written as U+FFFD.
std::string dump_json(const nlohmann::json& value);
// Parses one JSON text (surrounding white space allowed). The error text says what and where.
Result<nlohmann::json> parse_json(std::string_view text);
// The double whose shortest decimal form is the 32-bit float's shortest form, so that writing it
// gives "0.8" for 0.8f rather than its exact binary value.
double float_for_json(float value);

}  // namespace sivo
