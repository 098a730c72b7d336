#include "desktop/window_inspection.h"

#include <charconv>

#include "core/process.h"
#include "core/text.h"
#include "desktop/window_tree.h"

namespace sivo::desktop {

using nlohmann::json;

namespace {

constexpr std::chrono::milliseconds kWindowProbe{3000};

std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

int32_t int_or_zero(std::string_view s) {
  int32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

}  // namespace

json parse_wmctrl_listing(std::string_view text) {
  json out = json::array();
  size_t n = 0;
  for (const auto line : text::split_lines(text)) {
    if (n++ >= 120) break;
    const auto f = words_of(line);
    if (f.size() < 8) continue;
    std::string title;
    for (size_t i = 8; i < f.size(); ++i) title += (title.empty() ? "" : " ") + std::string(f[i]);
    // wmctrl -lxG prints: id, desktop, x, y, width, height, instance.class, client machine, title.
    out.push_back({{"class", std::string(f[6])},
                   {"desktop", std::string(f[1])},
                   {"height", int_or_zero(f[5])},
                   {"host", std::string(f[7])},
                   {"id", std::string(f[0])},
                   {"title", title},
                   {"width", int_or_zero(f[4])},
                   {"x", int_or_zero(f[2])},
                   {"y", int_or_zero(f[3])}});
  }
  return out;
}

json parse_xprop_metadata(std::string_view text) {
  static constexpr std::string_view kNames[] = {"WM_CLASS",    "WM_NAME",         "_NET_WM_NAME",
                                                "_NET_WM_PID", "WM_WINDOW_ROLE",  "WM_CLIENT_MACHINE",
                                                "WM_HINTS",    "WM_NORMAL_HINTS", "_NET_WM_STATE"};
  json out = json::object();
  for (const auto line : text::split_lines(text)) {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = line.substr(0, eq);
    if (const size_t paren = name.find('('); paren != std::string_view::npos) name = name.substr(0, paren);
    name = text::trim(name);
    if (std::find(std::begin(kNames), std::end(kNames), name) == std::end(kNames)) continue;
    std::string_view value = text::trim(line.substr(eq + 1));
    if (value.starts_with('"')) value.remove_prefix(1);
    if (value.ends_with('"')) value.remove_suffix(1);
    out[std::string(name)] = std::string(value);
  }
  return out;
}

json inspect_desktop_windows(DesktopControl& desktop, const Env& env) {
  static constexpr const char* kHelpers[] = {"xdotool",   "wmctrl",     "xwininfo",     "xprop",
                                             "import",    "scrot",      "grim",         "screencapture",
                                             "osascript", "powershell", "uiautomation", "adb"};
  json helpers = json::array();
  std::map<std::string, bool> has;
  for (const char* name : kHelpers) {
    const auto path = find_program(name, env);
    has[name] = path.has_value();
    helpers.push_back(
        {{"available", path.has_value()}, {"name", name}, {"path", path ? path->string() : ""}});
  }
  json active = {{"geometry", ""},
                 {"geometry_shell", json::object()},
                 {"id", nullptr},
                 {"metadata", nullptr},
                 {"name", ""}};
  if (has["xdotool"]) {
    const auto id = run_probe_command(desktop, "xdotool", {"getactivewindow"}, kWindowProbe, 120);
    const std::string window = id ? std::string(text::trim(*id)) : "";
    if (!window.empty() && window.find_first_not_of("0123456789") == std::string::npos) {
      active["id"] = window;
      if (const auto name =
              run_probe_command(desktop, "xdotool", {"getwindowname", window}, kWindowProbe, 600))
        active["name"] = std::string(text::trim(*name));
      if (const auto geo =
              run_probe_command(desktop, "xdotool", {"getwindowgeometry", window}, kWindowProbe, 1200))
        active["geometry"] = std::string(text::trim(*geo));
      if (const auto shell = run_probe_command(desktop, "xdotool", {"getwindowgeometry", "--shell", window},
                                               kWindowProbe, 1200)) {
        json entries = json::object();
        for (const auto line : text::split_lines(*shell)) {
          const size_t eq = line.find('=');
          if (eq == std::string_view::npos) continue;
          entries[std::string(text::trim(line.substr(0, eq)))] = std::string(text::trim(line.substr(eq + 1)));
        }
        active["geometry_shell"] = entries;
      }
      if (has["xprop"]) {
        // Only the nine properties asked for: the icon's pixel art of a full listing would fill
        // the output cap before the names that matter.
        const auto props = run_probe_command(
            desktop, "xprop",
            {"-id", window, "WM_CLASS", "WM_NAME", "_NET_WM_NAME", "_NET_WM_PID", "WM_WINDOW_ROLE",
             "WM_CLIENT_MACHINE", "WM_HINTS", "WM_NORMAL_HINTS", "_NET_WM_STATE"},
            kWindowProbe, 8000);
        if (props) active["metadata"] = parse_xprop_metadata(*props);
      }
    }
  }
  std::optional<std::string> tree;
  if (has["xwininfo"])
    tree = run_probe_command(desktop, "xwininfo", {"-root", "-tree"}, std::chrono::milliseconds(4000), 48000);
  json visible = json::array();
  if (has["wmctrl"]) {
    if (const auto listing = run_probe_command(desktop, "wmctrl", {"-lxG"}, kWindowProbe, 24000))
      visible = parse_wmctrl_listing(*listing);
  } else if (tree) {
    size_t lines = 0;
    for (const auto& w : parse_window_tree(*tree)) {
      if (++lines > 80) break;
      std::string klass = w.klass;
      if (const size_t space = klass.find(' '); space != std::string::npos) klass[space] = '.';
      visible.push_back({{"class", klass},
                         {"height", w.height},
                         {"id", w.id},
                         {"source", "xwininfo"},
                         {"title", w.title},
                         {"width", w.width},
                         {"x", w.x},
                         {"y", w.y}});
    }
  }
  json preview = nullptr;
  if (tree) {
    preview = json::array();
    size_t n = 0;
    for (const auto line : text::split_lines(*tree)) {
      if (n++ >= 80) break;
      const auto t = text::trim(line);
      if (!t.empty()) preview.push_back(text::utf8_prefix_chars(t, 260));
    }
  }
  json recommendations = json::array();
  if (!active["id"].is_null())
    recommendations.push_back(
        "active window id is available; prefer focused-window evidence before broad clicks");
  if (!visible.empty())
    recommendations.push_back(
        "visible window inventory is available; target the requested app window before desktop input");
  if (has["wmctrl"] || has["xprop"])
    recommendations.push_back(
        "window metadata is available; use title/class/process hints to avoid unrelated apps");
  if (has["xdotool"]) recommendations.push_back("mouse and keyboard control is available through xdotool");
  if (has["adb"])
    recommendations.push_back(
        "android device bridge is available; prefer accessibility/uiautomator style selectors on Android");
  if (recommendations.empty())
    recommendations.push_back("no structured desktop helpers detected; screenshot/OCR fallback is required");
  const std::string session =
      env.get("XDG_CURRENT_DESKTOP").value_or(env.get("DESKTOP_SESSION").value_or(""));
  json window = {{"active_window", active},
                 {"control_recommendations", recommendations},
                 {"desktop",
                  {{"desktop_session", session},
                   {"display", desktop.session_display()},
                   {"wayland_display", env.get("WAYLAND_DISPLAY").value_or("")}}},
                 {"helpers", helpers},
                 {"platform", "linux"},
                 {"visible_windows", visible},
                 {"x11_tree_preview", preview}};
  return json{{"ok", true}, {"window", window}};
}

}  // namespace sivo::desktop
