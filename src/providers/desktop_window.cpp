// JSON form of desktop window entries.
#include "providers/desktop_window.h"

#include <nlohmann/json.hpp>

namespace sivo::providers {

nlohmann::json window_entry_to_json(const DesktopWindow& window) {
  nlohmann::json out = {
      {"id", window.id},
      {"title", window.title},
      {"class", window.window_class},
      {"geometry", {{"width", window.width}, {"height", window.height}, {"x", window.x}, {"y", window.y}}},
      {"depth", window.depth},
  };
  if (window.viewable) out["viewable"] = *window.viewable;
  if (window.accepts_input) out["accepts_input"] = *window.accepts_input;
  return out;
}

}  // namespace sivo::providers
