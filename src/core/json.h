// JSON helpers: the one way to serialise (compact, never throwing on text that is not valid
// UTF-8, which model and web output often is) and the one way to parse JSON from outside (request
// bodies, socket frames, provider and engine answers, model-written tool calls, stored settings).
//
// nlohmann-json copies, compares, dumps and destroys documents by recursion, so a document nested
// a hundred thousand levels deep overflows the stack of whatever touches it next. The parse entry
// therefore refuses nesting deeper than kMaxJsonDepth before it builds anything.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "core/result.h"

namespace sivo {

// The deepest nesting of arrays and objects parse_json accepts; "[]" is one level.
inline constexpr size_t kMaxJsonDepth = 128;
// The error text of a refusal for nesting, which callers show as it stands.
inline constexpr std::string_view kJsonTooDeepMessage = "JSON nested too deeply (more than 128 levels)";

// Compact serialisation; invalid UTF-8 inside strings is written as U+FFFD.
std::string dump_json(const nlohmann::json& value);
// Parses one JSON text (surrounding white space allowed). The error text says what and where, or
// is kJsonTooDeepMessage when arrays and objects nest deeper than kMaxJsonDepth.
Result<nlohmann::json> parse_json(std::string_view text);
// parse_json's document, or a discarded value (is_discarded()) when it refuses the text.
nlohmann::json parse_json_or_discarded(std::string_view text);
// True when `error` is parse_json's refusal for nesting.
bool is_json_too_deep(const Error& error);

// The deepest nesting of brackets in `text`, counting "[" and "{" outside strings, stopping early
// once it passes `limit`. One linear pass without recursion; backslash escapes inside strings are
// skipped, so brackets and quotes in string values never count. It checks nothing else: text that
// is not JSON gets a number too, and the parser refuses it afterwards.
size_t json_nesting_depth(std::string_view text, size_t limit);

}  // namespace sivo
