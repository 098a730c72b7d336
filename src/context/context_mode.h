// The context mode a setting names ("max", "manual" or the automatic mode), read from its stored
// or sent text. One reading serves the window planners of the chat, the operator and the lanes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sivo::context {

enum class ContextMode { automatic, max, manual };

// The text trimmed and ASCII lower-cased: "max" and "manual" name themselves; "", "auto" and
// "adaptive" name the automatic mode; any other text is none.
std::optional<ContextMode> parse_context_mode(std::string_view text);

// "max" or "manual", else "auto" (unknown spellings included).
std::string normalize_context_mode(std::string_view text);

// True only for the automatic mode's own spellings ("", "auto", "adaptive"); an unknown spelling
// is not automatic here.
bool context_mode_is_auto(std::string_view text);

}  // namespace sivo::context
