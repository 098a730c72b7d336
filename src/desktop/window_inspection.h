// The window inspection answer of the computer routes: which desktop helper programs are
// installed, the focused window (title, geometry, its X properties), the visible windows, a
// preview of the window tree, and control recommendations drawn from them.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "core/env.h"
#include "desktop/desktop_control.h"

namespace sivo::desktop {

nlohmann::json inspect_desktop_windows(DesktopControl& desktop, const Env& env);

// The wmctrl -lxG listing as window records (at most 120 lines read).
nlohmann::json parse_wmctrl_listing(std::string_view text);
// The X properties of interest from `xprop -id` output: the nine names that say what a window is.
nlohmann::json parse_xprop_metadata(std::string_view text);

}  // namespace sivo::desktop
