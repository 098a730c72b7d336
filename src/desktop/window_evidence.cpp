#include "desktop/window_evidence.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "core/text.h"
#include "desktop/app_control_evidence.h"
#include "desktop/resource_evidence.h"

namespace sivo::desktop {

using nlohmann::json;

namespace {

int64_t round_half_away(double v) { return static_cast<int64_t>(std::llround(v)); }

uint64_t area_of(const DesktopWindow& w) { return uint64_t{w.width} * w.height; }

json evidence_quality(const json& evidence) {
  const size_t windows = evidence["visible_windows"].size();
  const size_t actions = evidence["suggested_next_actions"].size();
  const bool has_app = evidence.contains("app_control_evidence");
  const bool has_primary = has_app && evidence["app_control_evidence"].contains("primary_app_window");
  const bool modal = has_modal_action(evidence);
  const bool menu = has_actionable_menu(evidence);
  std::string level = "low";
  std::string summary =
      "Only weak desktop evidence is available. Capture the screen or ask the user for the target "
      "window/position "
      "before acting.";
  if (has_app && (has_primary || menu || modal)) {
    level = "high";
    summary =
        "Structured desktop evidence is available. Prefer the suggested app/menu/dialog actions before using "
        "raw "
        "coordinates.";
  } else if (windows > 0 || actions > 0) {
    level = "medium";
    summary =
        "Window evidence is available, but app-specific controls are limited. Capture again after every "
        "action and "
        "avoid claiming completion without proof.";
  }
  return json{
      {"level", level},
      {"visible_window_count", windows},
      {"suggested_action_count", actions},
      {"has_app_control_evidence", has_app},
      {"has_primary_app_window", has_primary},
      {"has_actionable_menu", menu},
      {"has_modal_action", modal},
      {"summary", summary},
      {"policy",
       "Act only from visible evidence: accessibility/DOM/app-control hints first, then screenshots, and "
       "coordinates only when the target is confirmed."}};
}

}  // namespace

json dialog_suggestions(const DesktopWindow& d) {
  // Clicks land in screen coordinates: the tree's absolute position where it printed one.
  const int64_t x = d.screen_x.value_or(d.x), y = d.screen_y.value_or(d.y), w = d.width, h = d.height;
  json actions = json::array();
  const auto click = [](int64_t cx, int64_t cy, const char* reason) {
    return json{
        {"tool", "computer_click"}, {"args", {{"x", cx}, {"y", cy}, {"button", 1}}}, {"reason", reason}};
  };
  if (is_confirmation_title(d.title)) {
    // Return would take the default answer of a question nobody has read ("Replace existing
    // file?" defaults to replacing it), so a confirmation is only ever dismissed.
    actions.push_back(
        {{"tool", "computer_key"},
         {"args", {{"keys", "Escape"}}},
         {"reason",
          "This asks for a confirmation: dismiss it with Escape and decide from a fresh capture; do not "
          "accept it blind."}});
  } else {
    actions.push_back({{"tool", "computer_key"},
                       {"args", {{"keys", "Return"}}},
                       {"reason", "Try the focused default button, then capture again."}});
    actions.push_back({{"tool", "computer_key"},
                       {"args", {{"keys", "Escape"}}},
                       {"reason",
                        "Dismiss a blocking first-run/help overlay if Return did not clear it; capture again "
                        "immediately."}});
  }
  actions.push_back(
      click(x + round_half_away(0.82 * w), y + round_half_away(0.5 * h),
            "Geometry estimate for a common right-side dialog action; capture again immediately."));
  actions.push_back(
      click(x + round_half_away(0.5 * w), y + round_half_away(0.87 * h),
            "Geometry estimate for a common lower-center primary action on larger dialogs; capture "
            "again immediately."));
  actions.push_back(
      click(x + w - 24, y + 24,
            "Geometry estimate for a close/dismiss control when the dialog blocks the requested work; "
            "capture again immediately."));
  return actions;
}

json window_evidence_from_windows(const std::vector<DesktopWindow>& all, bool broad) {
  std::vector<const DesktopWindow*> visible;
  for (const auto& w : all)
    if (!is_ignorable_window(w)) visible.push_back(&w);
  std::vector<const DesktopWindow*> by_area = visible;
  std::stable_sort(by_area.begin(), by_area.end(),
                   [](auto* a, auto* b) { return area_of(*a) > area_of(*b); });
  json windows = json::array();
  for (size_t i = 0; i < by_area.size() && i < 24; ++i) windows.push_back(window_entry_to_json(*by_area[i]));
  std::vector<const DesktopWindow*> accepted;
  std::set<std::string> seen;
  for (auto* w : visible) {
    const std::string_view title = text::trim(w->title);
    if (title.empty()) continue;
    if (!title_looks_like_dialog(title)) {
      if (!broad) continue;
      const std::string nt = normalize_app_name(title);
      if (!nt.empty() && nt == normalize_app_name(w->klass)) continue;
    }
    if (w->width < 220 || w->width > 1100 || w->height < 90 || w->height > 760) continue;
    // Counted against the largest titled window other than itself, so that a lone dialog is not
    // measured against its own area, nor against its own window manager frame or inner widgets
    // (untitled windows of its size), and dropped.
    uint64_t other = 0;
    for (auto* o : visible)
      if (o != w && !text::trim(o->title).empty()) other = std::max(other, area_of(*o));
    if (other > 0 && other <= UINT64_MAX / 3 && area_of(*w) >= 3 * other / 4) continue;
    const std::string key = text::ascii_lower(w->title) + ":" + std::to_string(w->width) + ":" +
                            std::to_string(w->height) + ":" + std::to_string(w->x) + ":" +
                            std::to_string(w->y);
    if (!seen.insert(key).second) continue;
    accepted.push_back(w);
  }
  std::stable_sort(accepted.begin(), accepted.end(),
                   [](auto* a, auto* b) { return area_of(*a) > area_of(*b); });
  json suggestions = json::array();
  for (size_t i = 0; i < accepted.size() && i < 5; ++i) {
    suggestions.push_back({{"type", "possible_modal_dialog"},
                           {"window", window_entry_to_json(*accepted[i])},
                           {"suggested_actions", dialog_suggestions(*accepted[i])}});
  }
  json evidence = {
      {"source", "xwininfo -root -tree"},
      {"visible_windows", windows},
      {"suggested_next_actions", suggestions},
      {"note",
       "Window evidence is generic. Use it to focus, clear actionable dialogs, and control the visible "
       "requested app; it is not a task-specific product route."}};
  if (auto app = estimate_app_control_evidence(all)) evidence["app_control_evidence"] = std::move(*app);
  evidence["evidence_quality"] = evidence_quality(evidence);
  return evidence;
}

bool has_actionable_menu(const json& evidence) {
  const json::json_pointer overlays("/app_control_evidence/visible_menu_like_overlays");
  const json::json_pointer rows("/app_control_evidence/actionable_menu_rows");
  return evidence.is_object() && evidence.contains(overlays) && evidence.at(overlays).is_array() &&
         !evidence.at(overlays).empty() && evidence.contains(rows) && evidence.at(rows).is_array() &&
         !evidence.at(rows).empty();
}

bool has_modal_action(const json& evidence) {
  const auto it = evidence.find("suggested_next_actions");
  if (it == evidence.end() || !it->is_array()) return false;
  for (const auto& s : *it) {
    const auto window = s.find("window");
    if (window == s.end() || !window->is_object()) continue;
    const auto title = window->find("title");
    const std::string t = title != window->end() && title->is_string() ? title->get<std::string>() : "";
    if (title_looks_like_dialog(t) || is_file_dialog_title(t)) return true;
  }
  return false;
}

json build_desktop_app_control_map(DesktopControl& desktop, bool broad) {
  const auto tree =
      run_probe_command(desktop, "xwininfo", {"-root", "-tree"}, std::chrono::seconds(5), 24000);
  if (!tree)
    return json{{"source", "xwininfo -root -tree"},
                {"available", false},
                {"reason", "No desktop window tree was returned."}};
  auto windows = parse_window_tree(*tree);
  probe_window_states(desktop, windows, dialog_probe_candidates(windows));
  json evidence = window_evidence_from_windows(windows, broad);
  // The application's own files name its menu rows, palette items and creation controls; the
  // grade above stands as it was read from the windows alone.
  if (const auto primary = pick_primary_app_window(windows))
    if (const auto resources = resource_evidence_for_window(desktop, *primary, desktop.clock()))
      if (auto app = estimate_app_control_evidence(windows, resources)) evidence["app_control_evidence"] = std::move(*app);
  // The active window: its id, name and geometry as xdotool reports them.
  if (const auto active =
          run_probe_command(desktop, "xdotool", {"getactivewindow"}, std::chrono::seconds(4), 200)) {
    const std::string id(text::trim(*active));
    if (!id.empty() && id.find_first_not_of("0123456789") == std::string::npos) {
      std::string probe = "id=" + id + "\nname=";
      if (const auto name =
              run_probe_command(desktop, "xdotool", {"getwindowname", id}, std::chrono::seconds(4), 600))
        probe += std::string(text::trim(*name));
      if (const auto geo = run_probe_command(desktop, "xdotool", {"getwindowgeometry", "--shell", id},
                                             std::chrono::seconds(4), 1200))
        probe += "\n" + *geo;
      evidence["active_window_probe"] = truncate_with_marker(text::trim(probe), 3000);
    }
  }
  return evidence;
}

}  // namespace sivo::desktop
