// Reading the context mode.
#include "context/context_mode.h"

#include "core/text.h"

namespace sivo::context {

std::optional<ContextMode> parse_context_mode(std::string_view text) {
  const std::string m = text::ascii_lower(text::trim(text));
  if (m == "max") return ContextMode::max;
  if (m == "manual") return ContextMode::manual;
  if (m.empty() || m == "auto" || m == "adaptive") return ContextMode::automatic;
  return std::nullopt;
}

std::string normalize_context_mode(std::string_view text) {
  switch (parse_context_mode(text).value_or(ContextMode::automatic)) {
    case ContextMode::max:
      return "max";
    case ContextMode::manual:
      return "manual";
    case ContextMode::automatic:
      break;
  }
  return "auto";
}

bool context_mode_is_auto(std::string_view text) {
  return parse_context_mode(text) == ContextMode::automatic;
}

}  // namespace sivo::context
