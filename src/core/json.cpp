// JSON helpers.
#include "core/json.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "core/json_depth.h"
#include "core/json_watch.h"

namespace sivo {

std::string dump_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

size_t json_nesting_depth(std::string_view text, size_t limit) {
  size_t depth = 0;
  size_t deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote included, never ends the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) {
        deepest = depth;
        if (deepest > limit) break;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

namespace {

// Why the text is refused before the library reads it; nothing when it may read it.
std::optional<std::string> refusal_of(std::string_view text) {
  // nlohmann's reader takes a NUL byte for the end of the input and would accept "{}\0" plus
  // anything after it; a NUL is never valid in JSON text (inside a string it must be escaped).
  if (text.find('\0') != std::string_view::npos) return "parse error: the JSON text holds a NUL byte";
  if (json_nesting_depth(text, kMaxJsonDepth) > kMaxJsonDepth) return std::string(kJsonTooDeepMessage);
  return std::nullopt;
}

}  // namespace

Result<nlohmann::json> parse_json(std::string_view text) {
  if (auto refused = refusal_of(text)) return fail(std::move(*refused));
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // A parse error, or a number too large for a double ("1e400"), which nlohmann reports as
    // out_of_range: both mean the text is not usable JSON, and neither may escape as a throw.
    return fail(e.what());
  }
}

nlohmann::json parse_json_or_discarded(std::string_view text) {
  auto parsed = parse_json(text);
  return parsed ? std::move(*parsed) : nlohmann::json(nlohmann::json::value_t::discarded);
}

nlohmann::json parse_json_watched(std::string_view text, const nlohmann::json::parser_callback_t& watch) {
  if (refusal_of(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
  try {
    return nlohmann::json::parse(text, watch, /*allow_exceptions=*/false);
  } catch (const nlohmann::json::exception&) {
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
}

bool is_json_too_deep(const Error& error) { return error.message == kJsonTooDeepMessage; }

}  // namespace sivo
