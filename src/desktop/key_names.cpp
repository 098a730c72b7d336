#include "desktop/key_names.h"

#include <utility>

#include "core/text.h"

namespace sivo::desktop {
namespace {

// The key names callers use and the keysyms of the same keys. Modifiers take their left-hand key.
constexpr std::pair<std::string_view, std::string_view> kKeys[] = {
    {"return", "Return"},
    {"enter", "Return"},
    {"kp_enter", "Return"},
    {"tab", "Tab"},
    {"escape", "Escape"},
    {"esc", "Escape"},
    {"space", "space"},
    {"backspace", "BackSpace"},
    {"bracketleft_backspace", "BackSpace"},
    {"delete", "Delete"},
    {"del", "Delete"},
    {"insert", "Insert"},
    {"home", "Home"},
    {"end", "End"},
    {"prior", "Prior"},
    {"page_up", "Prior"},
    {"pageup", "Prior"},
    {"next", "Next"},
    {"page_down", "Next"},
    {"pagedown", "Next"},
    {"left", "Left"},
    {"up", "Up"},
    {"right", "Right"},
    {"down", "Down"},
    {"ctrl", "Control_L"},
    {"control", "Control_L"},
    {"alt", "Alt_L"},
    {"shift", "Shift_L"},
    {"super", "Super_L"},
    {"meta", "Super_L"},
    {"win", "Super_L"},
    {"windows", "Super_L"},
    {"capslock", "Caps_Lock"},
    {"printscreen", "Print"},
    {"print", "Print"},
    {"menu", "Menu"},
    {"plus", "equal"},
    {"equal", "equal"},
    {"minus", "minus"},
    {"comma", "comma"},
    {"period", "period"},
    {"dot", "period"},
    {"slash", "slash"},
    {"semicolon", "semicolon"},
    {"apostrophe", "apostrophe"},
    {"bracketleft", "bracketleft"},
    {"bracketright", "bracketright"},
    {"backslash", "backslash"},
    {"grave", "grave"},
    {"f10", "F10"},
    {"f11", "F11"},
    {"f12", "F12"},
    {"f1", "F1"},
};

}  // namespace

std::optional<std::string> key_name_to_keysym(std::string_view raw) {
  const std::string name = text::ascii_lower(text::trim(raw));
  for (const auto& [key, keysym] : kKeys) {
    if (name == key) return std::string(keysym);
  }
  // F2 to F9: the two-digit ones and F1 are rows of the table.
  if (name.size() == 2 && name[0] == 'f' && name[1] >= '2' && name[1] <= '9') return "F" + name.substr(1);
  if (name.size() == 1 && ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= '0' && name[0] <= '9')))
    return name;
  return std::nullopt;
}

Result<std::vector<std::string>> parse_key_combination(std::string_view text) {
  const auto refusal = [&text] {
    return fail(
        "I do not know the key name \"" + std::string(text) +
        "\" on this machine, so I did not press anything. Use names like Return, Tab, Escape, Delete, "
        "Home, End, Up, Down, Left, Right, F1-F12, or a combination such as ctrl+a or ctrl+shift+t.");
  };
  std::vector<std::string> keysyms;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t plus = text.find('+', start);
    const std::string_view part = text::trim(
        text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (!part.empty()) {
      auto keysym = key_name_to_keysym(part);
      if (!keysym) return refusal();
      keysyms.push_back(std::move(*keysym));
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (keysyms.empty()) return refusal();
  return keysyms;
}

std::string xdotool_key_chord(const std::vector<std::string>& keysyms) {
  std::string out;
  for (const auto& k : keysyms) {
    if (!out.empty()) out += '+';
    out += k;
  }
  return out;
}

}  // namespace sivo::desktop
