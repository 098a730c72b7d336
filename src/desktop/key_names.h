// Key names of the desktop input routes: the names the callers use ("ctrl", "enter", "F5", "a")
// turned into the X keysyms xdotool presses. xdotool itself accepts any text and exits 0 on a name
// it does not know (a Windows-style "ctrl" or a misspelt "entre" would press nothing and report
// success), so every name is looked up here first and an unknown one is refused before anything
// is pressed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace sivo::desktop {

// The keysym of one key name (white space at both ends removed, ASCII case ignored), or nothing
// for a name outside the table. One ASCII letter or digit names that key.
std::optional<std::string> key_name_to_keysym(std::string_view name);

// A combination "mod+mod+key": split at every "+", parts trimmed and empty ones dropped, modifiers
// first and the main key last. The keysyms in order, or the refusal that quotes the text as given.
Result<std::vector<std::string>> parse_key_combination(std::string_view text);

// The keysyms joined with "+", the form xdotool's key command takes.
std::string xdotool_key_chord(const std::vector<std::string>& keysyms);

}  // namespace sivo::desktop
