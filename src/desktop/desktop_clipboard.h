// The desktop clipboard's text: read or replaced through wl-paste/wl-copy when they are installed,
// else xclip on the clipboard selection. The text goes to the tool on its standard input and comes
// back on its standard output; no shell reads it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "desktop/desktop_control.h"

namespace sivo::desktop {

// {"ok","stderr","text"}, or {"error","ok":false} when the tool could not run or timed out.
nlohmann::json read_clipboard(DesktopControl& desktop);
// {"ok","stderr","stdout"}, or {"error","ok":false}.
nlohmann::json write_clipboard(DesktopControl& desktop, const std::string& text);

}  // namespace sivo::desktop
