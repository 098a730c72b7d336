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

bool gpu_render_node_present(const std::filesystem::path& dri_folder) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri_folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 7 && name.starts_with("renderD") &&
        name.find_first_not_of("0123456789", 7) == std::string::npos)
      return true;
  }
  return false;
}

}  // namespace sivo::app::desktop
