// Whether this process can open a window: the desktop needs an X11 or Wayland display.
#pragma once

#include "core/env.h"

namespace sivo::app::desktop {

// True when DISPLAY or WAYLAND_DISPLAY holds text (after trimming).
bool display_available(const Env& env);

}  // namespace sivo::app::desktop
