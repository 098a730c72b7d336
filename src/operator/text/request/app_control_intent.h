// Short commands that only change the application itself (switch the theme, open a page, open the
// editor, choose the GPU mode, change the mascot or the accent colour, open a link), read from the
// words alone: they need no model and no plan. Pure: it reads only the request text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace sivo::operator_ {

// The app-control action ("set_theme", "open_page", "open_settings", "open_editor",
// "set_gpu_mode", "set_mascot", "set_accent", "navigate", "open_browser") and its value, or none
// when the request is not such a command (a question, a build, more than seven words...).
std::optional<std::pair<std::string, std::string>> deterministic_app_control_intent(std::string_view request);

}  // namespace sivo::operator_
