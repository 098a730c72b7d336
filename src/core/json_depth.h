// The nesting limit of JSON from outside. nlohmann-json copies, compares, dumps and destroys
// documents by recursion, so a document nested a hundred thousand levels deep overflows the stack
// of whatever touches it next; parse_json (core/json.h), the entry for all JSON from outside
// (request bodies, socket frames, provider and engine answers, model-written tool calls, stored
// settings), refuses nesting deeper than kMaxJsonDepth before it builds anything, and refuses a
// text holding a NUL byte, which nlohmann alone would take for the end of the input.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "core/result.h"

namespace sivo {

// The deepest nesting of arrays and objects parse_json accepts; "[]" is one level.
inline constexpr size_t kMaxJsonDepth = 128;
// The error text of parse_json's refusal for nesting, which callers show as it stands.
inline constexpr std::string_view kJsonTooDeepMessage = "JSON nested too deeply (more than 128 levels)";

// True when `error` is parse_json's refusal for nesting.
bool is_json_too_deep(const Error& error);

// parse_json's document, or a discarded value (is_discarded()) when it refuses the text.
nlohmann::json parse_json_or_discarded(std::string_view text);

// The deepest nesting of brackets in `text`, counting "[" and "{" outside strings, stopping early
// once it passes `limit`. One linear pass without recursion; backslash escapes inside strings are
// skipped, so brackets and quotes in string values never count. It checks nothing else: text that
// is not JSON gets a number too, and the parser refuses it afterwards.
size_t json_nesting_depth(std::string_view text, size_t limit);

}  // namespace sivo
