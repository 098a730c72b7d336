// The parse entry for readers that watch the parse as it goes (a key named twice, the depth a key
// sits at): the same refusals as parse_json (core/json.h), nesting past kMaxJsonDepth and a NUL
// byte, before the library's callback reader sees the text. Apart from json.h because the
// callback's type needs the whole library header.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace sivo {

// The document read with `watch` called on each parse event as nlohmann's callback reader calls
// it (returning false drops the value); a discarded value (is_discarded()) when the text is
// refused or is not JSON.
nlohmann::json parse_json_watched(std::string_view text, const nlohmann::json::parser_callback_t& watch);

}  // namespace sivo
