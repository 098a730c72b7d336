// The one reader of a tool call's text argument, shared by the screens and the tools they guard.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace sivo::screens {

// The text under `key` in a call's arguments; "" when the arguments are no object or the value is
// missing or not a string.
std::string call_text_arg(const nlohmann::json& args, const char* key);

}  // namespace sivo::screens
