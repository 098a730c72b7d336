#include "app/desktop/display.h"

#include "core/text.h"

namespace sivo::app::desktop {

bool display_available(const Env& env) {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const auto value = env.get(name);
    if (value && !text::trim(*value).empty()) return true;
  }
  return false;
}

}  // namespace sivo::app::desktop
