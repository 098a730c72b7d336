// The verified 2D path of canvas games: the system supplies the plumbing a model most often gets
// wrong (the animation loop, keyboard state, canvas lookup, clearing, restarting) as a fixed
// prelude script of five global helpers, injected between two markers, and the model writes only
// its game's state, update and drawing on top. The composition check tells whether a page really
// composes from the helpers instead of redefining or bypassing them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sivo::operator_::verify {

inline constexpr std::string_view kVerified2DStart = "<!-- sivo:verified-2d-game-primitives:start -->";
inline constexpr std::string_view kVerified2DEnd = "<!-- sivo:verified-2d-game-primitives:end -->";

// The prelude block: the start marker, the prelude's script element, the end marker.
std::string verified_2d_prelude_block();
// The page with the prelude block injected (after "<head ...>", else in a new head after
// "<html ...>", else in front); none when a prelude marker is already in the page.
std::optional<std::string> inject_verified_2d_prelude(std::string_view page);
// The canonical glue the model is told to write, and the rule around it.
std::string plumbing_usage_hint();
// Why the page does not compose from the helpers (it redefines one, misses one, or still writes
// its own loop, context lookup, clearing or key listeners outside the prelude); none when it does.
std::optional<std::string> verified_2d_composition_issue(std::string_view page);

}  // namespace sivo::operator_::verify
