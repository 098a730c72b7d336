// The one desktop step a desktop task's model most needs next, read from what its last tools
// answered: launch or install the named application when it is not on screen, repair a broken
// compatibility prefix, stop sending empty shell calls, use the application's own menus instead of
// blank canvas clicks, act on a visible dialog, or recover from a launch that failed. At most one
// hint per iteration; it goes to the model with the iteration's tool results.
#pragma once

#include <optional>
#include <string_view>

namespace sivo::operator_::run_gates {

// The first hint whose condition the results text (any case) meets, or nothing.
std::optional<std::string_view> desktop_app_hint(std::string_view results);

}  // namespace sivo::operator_::run_gates
