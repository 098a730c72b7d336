// Whether this process can open a window (the desktop needs an X11 or Wayland display), and
// whether a GPU can draw it.
#pragma once

#include <filesystem>

#include "core/env.h"

namespace sivo::app::desktop {

// True when DISPLAY or WAYLAND_DISPLAY holds text (after trimming).
bool display_available(const Env& env);

// True when the device folder holds a GPU render node ("renderD" and a number). Without one the
// web view's accelerated drawing runs on a software GL stand-in, which costs several times the
// processor time of its plain drawing: the window then asks WebKit for the plain one.
bool gpu_render_node_present(const std::filesystem::path& dri_folder = "/dev/dri");

}  // namespace sivo::app::desktop
