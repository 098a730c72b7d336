#include "operator/execute/desktop_input_redirects.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "core/text.h"
#include "desktop/window_tree.h"
#include "operator/execute/named_tools.h"
#include "operator/execute/desktop_json.h"
#include "operator/text/candidate_scores.h"
#include "operator/text/request/phrases.h"
#include "operator/text/small_text.h"

namespace sivo::operator_::execute {

using nlohmann::json;

namespace {

std::string string_member(const json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t rounded(double v) { return static_cast<int64_t>(std::llround(v)); }

// The key of a computer_key call ("keys", else "key", else "text"), lower-cased without blanks.
std::string normalized_key(const json& args) {
  std::string raw = string_member(args, "keys");
  if (raw.empty()) raw = string_member(args, "key");
  if (raw.empty()) raw = string_member(args, "text");
  std::string out;
  for (const char c : text::ascii_lower(raw))
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') out += c;
  return out;
}

bool is_inert_key(std::string_view key) {
  static const std::set<std::string_view> kKeys = {
      "return",     "enter",  "space",     "tab",     "shift+tab",  "arrowup", "arrowdown", "arrowleft",
      "arrowright", "up",     "down",      "left",    "right",      "escape",  "esc",       "ctrl+q",
      "control+q",  "ctrl+w", "control+w", "ctrl+f4", "control+f4", "alt+f4",  "cmd+q",     "command+q"};
  return kKeys.contains(key);
}

bool is_desktop_input_tool(std::string_view tool) {
  return tool == "computer_click" || tool == "computer_double_click" || tool == "computer_key" ||
         tool == "computer_type" || tool == "computer_wait" || tool == "computer_capture";
}

bool is_creation_request(std::string_view request) { return asks_to_create_object(request); }

// "{title} {class}" of a window object, lower-cased.
std::string window_text(const json& window) {
  return text::ascii_lower(string_member(window, "title") + " " + string_member(window, "class"));
}

bool own_or_browser_window(const json& window) {
  return contains_any(window_text(window),
                      {"sivora", "sivo ra", "sivora-desktop", "webkitwebprocess", "tray-icon tray app",
                       "google-chrome", "chromium", "firefox", "opera", "browser"});
}

bool requested_app_window(const std::vector<std::string>& terms, const json& window, bool size_checked) {
  if (!window.is_object() || own_or_browser_window(window)) return false;
  if (size_checked) {
    const auto box = window_box(window);
    if (!box || box->width < 120 || box->height < 40) return false;
  }
  if (terms.empty()) return true;
  const std::string t = window_text(window);
  return std::ranges::any_of(terms, [&](const std::string& term) { return contains(t, term); });
}

// The first computer_click of the application's own menu probes, as a call.
std::optional<DesktopCall> menu_probe_click(const json& evidence) {
  for (const auto& action : evidence_array_at(evidence, "/app_control_evidence/app_menu_probe_actions")) {
    if (text::trim(string_member(action, "tool")) != "computer_click") continue;
    return DesktopCall{"computer_click", action.contains("args") ? action["args"] : json::object()};
  }
  return std::nullopt;
}

const json* clicked_menu_row(const json& evidence, int64_t x, int64_t y) {
  for (const auto& row : evidence_array_at(evidence, "/app_control_evidence/actionable_menu_rows")) {
    const json args = row.is_object() && row.contains("args") ? row["args"] : json();
    const auto rx = integer_arg(args, "x"), ry = integer_arg(args, "y");
    if (rx && ry && std::abs(*rx - x) <= 18 && std::abs(*ry - y) <= 18) return &row;
  }
  return nullptr;
}

bool click_inside_overlay(const json& evidence, int64_t x, int64_t y) {
  for (const auto& overlay : evidence_array_at(evidence, "/app_control_evidence/visible_menu_like_overlays")) {
    const auto box = window_box(overlay);
    if (box && x >= box->x - 8 && x <= box->x + box->width + 8 && y >= box->y - 8 &&
        y <= box->y + box->height + 8)
      return true;
  }
  return false;
}

// A point on a menu surface: inside a menu-like overlay (with its margin) or on a listed menu row.
bool on_menu_surface(const json& evidence, int64_t x, int64_t y) {
  return click_inside_overlay(evidence, x, y) || clicked_menu_row(evidence, x, y) != nullptr;
}

std::optional<WindowBox> primary_window_geometry(const json& evidence) {
  const json::json_pointer at("/app_control_evidence/primary_app_window");
  if (!evidence.is_object() || !evidence.contains(at)) return std::nullopt;
  return window_box(evidence.at(at));
}

constexpr const char* kNoSurfaceNote =
    "No requested desktop app surface is visible, so SIVO did not send app-menu clicks into an unrelated "
    "window. "
    "SIVO switched to external evidence for a named-app install/launch route before trying menus or export.";

// The labelled row as a redirect; none when there is no row or it is the click proposed.
std::optional<PlannedRedirect> best_row_instead(std::string_view request, const json& evidence, bool placed,
                                                const DesktopCall& proposed, const char* reason) {
  const auto best = best_menu_row_action(request, evidence, placed);
  if (!best || same_desktop_action(proposed, *best)) return std::nullopt;
  return PlannedRedirect{*best, reason, RedirectKind::menu_row};
}

PlannedRedirect probe_instead(std::string_view request, const json& evidence, bool placed, const char* lead) {
  PlannedRedirect probe = app_menu_probe(request, evidence, false, placed);
  probe.message = fmt::format("{} {}", lead, probe.message);
  return probe;
}

// A click on a menu row that does not serve the request, on a stale menu, or beside a freshly
// opened one.
std::optional<PlannedRedirect> menu_row_decision(std::string_view request, const DesktopCall& click,
                                                 int64_t x, int64_t y, const json& evidence,
                                                 const DesktopSituations& s, uint32_t iteration) {
  const bool fresh = s.menu_rows_fresh_until >= iteration;
  const bool placed = s.creation.placed;
  const bool creation = is_creation_request(request);
  const json& rows = evidence_array_at(evidence, "/app_control_evidence/actionable_menu_rows");
  const bool overlays = !evidence_array_at(evidence, "/app_control_evidence/visible_menu_like_overlays").empty();
  const bool inside = click_inside_overlay(evidence, x, y);
  const auto stale = [&]() -> std::optional<PlannedRedirect> {
    const auto p = primary_window_geometry(evidence);
    if (rows.empty() && p && p->width >= 240 && p->height >= 160 && x - p->x >= 0 &&
        x - p->x <= std::min<int64_t>(p->width, 280) && y - p->y >= 45 &&
        y - p->y <= std::min<int64_t>(p->height, 520))
      return probe_instead(
          request, evidence, placed,
          "Upper-left app/menu-lane click redirected: the click looked like a stale menu-row or "
          "toolbar guess while no fresh menu rows were visible, so SIVO re-opened the app menu "
          "first.");
    if (inside && overlays)
      if (auto row = best_row_instead(
              request, evidence, placed, click,
              "Visible menu click redirected: the click landed inside an app menu/popup, so SIVO used the "
              "strongest evidence-labeled create/import/export row for the requested artifact instead of "
              "another "
              "blind menu click."))
        return row;
    if (!rows.empty())
      return probe_instead(
          request, evidence, placed,
          "Canvas/untargeted click redirected: menu-row coordinates are present but were not "
          "refreshed by a just-opened menu, so SIVO re-probed before trusting them.");
    return std::nullopt;
  };
  const json* hit = clicked_menu_row(evidence, x, y);
  if (hit == nullptr) {
    if (!fresh) return stale();
    return best_row_instead(
        request, evidence, placed, click,
        "Canvas/untargeted click redirected: a freshly-probed app menu has an evidence-labeled "
        "route row for the requested artifact, so SIVO used that menu row instead of burning "
        "another blind click.");
  }
  const bool relevant = menu_row_serves_output(request, *hit);
  const bool placement = mentions_3d_asset_placement(*hit);
  const bool any_placement =
      std::ranges::any_of(rows, [](const json& r) { return mentions_3d_asset_placement(r); });
  const bool any_relevant =
      std::ranges::any_of(rows, [&](const json& r) { return menu_row_serves_output(request, r); });
  const bool better_row_wanted =
      (!relevant && (!creation || !placement)) ||
      (creation && ((!placed && any_placement && relevant) || (placed && any_relevant && placement)));
  if (!better_row_wanted) {
    if (!fresh && !overlays) return stale();
    return std::nullopt;
  }
  if (fresh)
    return best_row_instead(
        request, evidence, placed, click,
        "Menu-row click redirected: the clicked row was not relevant to creating/importing/"
        "exporting the requested artifact, so SIVO used the strongest evidence-labeled "
        "app-menu action instead of treating a low-value row as progress.");
  if (!overlays) return stale();
  return best_row_instead(
      request, evidence, placed, click,
      "Visible menu click redirected: the clicked row was not relevant to the requested "
      "artifact, so SIVO used the strongest evidence-labeled create/import/export row instead "
      "of repeating a low-value menu action.");
}

// The dialog answers in turn, each counted per dialog; the text `lead` says which answered.
struct DialogAnswer {
  DesktopCall call;
  std::string reason;
  int family = 0;  // 0 a dialog that takes no keyboard, 1 a file dialog, 2 a panel
};
std::optional<DialogAnswer> dialog_answer(std::string_view request, const json& evidence,
                                          DesktopSituations& s, const std::filesystem::path& home) {
  if (const auto recovery = counted_pass(
          s.dialog, [&](uint32_t attempt) { return desktop_dialog_recovery_call(evidence, attempt); }))
    return DialogAnswer{{recovery->tool, recovery->args}, recovery->reason, 0};
  if (const auto step = counted_pass(
          s.file_dialog, [&](uint32_t n) { return plan_file_dialog_step(request, evidence, n, home); })) {
    if (step->final_step && !step->save_dialog) s.creation.placed = true;
    return DialogAnswer{{step->tool, step->args}, step->label, 1};
  }
  if (const auto panel = counted_pass(
          s.dialog, [&](uint32_t attempt) { return visible_panel_action(request, evidence, attempt); }))
    return DialogAnswer{{panel->tool, panel->args}, panel->reason, 2};
  return std::nullopt;
}

}  // namespace

std::optional<DialogRecovery> visible_panel_action(std::string_view request, const json& evidence,
                                                   uint32_t attempt) {
  if (!is_creation_request(request)) return std::nullopt;
  if (!evidence.is_object() || !evidence.contains("suggested_next_actions") ||
      !evidence["suggested_next_actions"].is_array())
    return std::nullopt;
  for (const auto& entry : evidence["suggested_next_actions"]) {
    if (!entry.is_object() || string_member(entry, "type") != "possible_modal_dialog") continue;
    if (!entry.contains("window") || !entry["window"].is_object()) return std::nullopt;
    const json& window = entry["window"];
    const std::string title = string_member(window, "title");
    if (desktop::is_file_dialog_title(title) || !desktop::title_looks_like_dialog(title)) continue;
    const auto input = window.find("accepts_input");
    if (input != window.end() && input->is_boolean() && !input->get<bool>()) continue;
    const auto box = window_box(entry);
    if (!box || box->width < 220 || box->height < 120) continue;
    struct Spot {
      double fx, fy;
      const char* reason;
    };
    WindowBox area = *box;
    std::vector<Spot> spots;
    const auto primary = primary_window_geometry(evidence);
    if (box->width < 500 || box->height < 300) {
      spots = {
          {0.72, 0.9,
           "compact app dialog/panel: trying the common lower-right or lower-center primary action before "
           "returning to menus"},
          {0.5, 0.9,
           "compact app dialog/panel: trying an alternate lower-center primary action before returning to "
           "menus"}};
    } else if (primary && primary->width >= box->width + 320 && primary->height >= box->height + 240 &&
               box->width <= 720) {
      area = *primary;
      spots = {
          {0.42, 0.13,
           "visible in-app panel: trying a likely local/source tab using the primary app shell geometry "
           "before returning to the app menu"},
          {0.5, 0.45,
           "visible in-app panel: trying the central browse/open/action area using the primary app shell "
           "geometry before returning to the app menu"}};
    } else {
      spots = {
          {0.39, 0.12,
           "visible in-app panel: trying a likely local/source tab before returning to the app menu"},
          {0.5, 0.55,
           "visible in-app panel: trying the central browse/open/action area before returning to the app "
           "menu"},
          {0.5, 0.87,
           "visible in-app panel: trying the common lower-center primary action before touching hidden menu "
           "rows"}};
    }
    if (attempt >= spots.size()) return std::nullopt;
    const Spot& spot = spots[attempt];
    return DialogRecovery{.signature = dialog_signature(window),
                          .tool = "computer_click",
                          .args = {{"x", area.x + rounded(static_cast<double>(area.width) * spot.fx)},
                                   {"y", area.y + rounded(static_cast<double>(area.height) * spot.fy)},
                                   {"button", 1}},
                          .reason = spot.reason};
  }
  return std::nullopt;
}

bool requested_app_surface_visible(std::string_view request, const json& evidence) {
  const std::vector<std::string> terms = named_tool_words(request);
  const json::json_pointer primary("/app_control_evidence/primary_app_window");
  if (evidence.is_object() && evidence.contains(primary))
    return requested_app_window(terms, evidence.at(primary), true);
  for (const auto& overlay : evidence_array_at(evidence, "/app_control_evidence/visible_menu_like_overlays"))
    if (overlay.is_object() && overlay.contains("window") &&
        requested_app_window(terms, overlay["window"], false))
      return true;
  return std::ranges::any_of(evidence_array_at(evidence, "/visible_windows"),
                             [&](const json& w) { return requested_app_window(terms, w, true); });
}

DesktopCall no_surface_recovery_probe(std::string_view request) {
  const auto quoted = [](const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : " ") + shell_single_quote(item);
    return out;
  };
  std::vector<std::string> formats;
  for (std::string ext : requested_output_extensions(request)) {
    while (!ext.empty() && ext.front() == '.') ext.erase(ext.begin());
    if (!ext.empty()) formats.push_back(text::ascii_lower(ext));
  }
  std::string script = R"SH(terms=(__TERMS__)
output_terms=(__OUTPUT_TERMS__)
echo SIVO_DESKTOP_NO_SURFACE_RECOVERY_PROBE
printf 'Requested identity terms:'; printf ' %s' "${terms[@]}"; echo
printf 'Requested output extensions:'; printf ' %s' "${output_terms[@]}"; echo
echo
matches_term() { local low; low=$(printf '%s' "$1" | tr '[:upper:]' '[:lower:]'); for t in "${terms[@]}"; do [ -n "$t" ] && case "$low" in *"$t"*) return 0;; esac; done; return 1; }
echo 'Visible desktop/window evidence matching requested identity:'
if command -v wmctrl >/dev/null 2>&1; then timeout 6 wmctrl -lx 2>/dev/null | while IFS= read -r l; do matches_term "$l" && echo "$l"; done
elif command -v xwininfo >/dev/null 2>&1; then timeout 6 xwininfo -root -tree 2>/dev/null | while IFS= read -r l; do matches_term "$l" && echo "$l"; done
else echo 'No wmctrl/xwininfo helper available.'; fi
echo
echo 'Running process evidence matching requested identity:'
ps -eo pid,ppid,stat,comm,args 2>/dev/null | while IFS= read -r l; do matches_term "$l" && echo "$l"; done | head -n 80
echo
echo 'Installed desktop launchers/app bundles matching requested identity:'
for d in "$HOME/Desktop" "$HOME/Applications" "$HOME/.local/share/applications" /Applications /usr/share/applications /opt; do
  [ -d "$d" ] || continue
  find "$d" -maxdepth 5 \( -name '*.desktop' -o -name '*.app' -o -type f -perm -u+x \) 2>/dev/null | while IFS= read -r p; do
    matches_term "$p" || continue; echo "$p"; [ -f "$p" ] && head -n 18 "$p" 2>/dev/null | sed 's/^/  /'; done
done | head -n 140
echo
echo 'Local installer/archive/runtime candidates matching requested identity:'
for d in "$HOME/Downloads" "$HOME/Desktop" "$HOME/Documents" "$HOME/Applications" "$HOME/.local/share/applications" "$HOME/.wine" /Applications /opt /tmp; do
  [ -d "$d" ] || continue
  find "$d" -maxdepth 6 \( -iname '*.exe' -o -iname '*.msi' -o -iname '*.dmg' -o -iname '*.pkg' -o -iname '*.app' -o -iname '*.appimage' -o -iname '*.deb' -o -iname '*.rpm' -o -iname '*.zip' -o -iname '*.7z' -o -iname '*.tar.gz' -o -iname '*.tgz' -o -iname '*drive_c*' \) -printf '%TY-%Tm-%Td %TH:%TM\t%s bytes\t%p\n' 2>/dev/null | while IFS= read -r l; do matches_term "$l" && echo "$l"; done
done | sort -u | tail -n 100
echo
echo 'Output artifact candidates for requested extension(s):'
for e in "${output_terms[@]}"; do
  [ -n "$e" ] || continue
  for d in "$HOME/Desktop" "$HOME/Downloads" "$HOME/Documents" /tmp; do
    [ -d "$d" ] && find "$d" -maxdepth 4 -type f -iname "*.$e" -printf '%TY-%Tm-%Td %TH:%TM\t%s bytes\t%p\n' 2>/dev/null
  done
done | sort | tail -n 60
echo
echo 'Recovery contract:'
echo 'If no visible window matched, do not send app-menu clicks/keys into the chat UI. Launch or repair a requested-tool candidate above, then capture the desktop and continue through the named app. If no candidate exists, use web_search/web_fetch to find current install evidence for the named app, then install/run it or report the exact blocker.'
)SH";
  const auto put = [&script](std::string_view marker, const std::string& value) {
    const size_t at = script.find(marker);
    if (at != std::string::npos) script.replace(at, marker.size(), value);
  };
  put("__TERMS__", quoted(named_tool_words(request)));
  put("__OUTPUT_TERMS__", quoted(formats));
  return DesktopCall{"bash", {{"command", script}, {"timeout_sec", 40}}};
}

PlannedRedirect app_menu_probe(std::string_view request, const json& evidence, bool trusted, bool placed) {
  if (trusted)
    if (const auto row = best_menu_row_action(request, evidence, placed))
      return {
          *row,
          "SIVO used the freshly-probed evidence-labeled app-menu row for the requested artifact instead of "
          "sending a blind placeholder action.",
          RedirectKind::menu_row};
  const auto probe = menu_probe_click(evidence);
  const auto probe_or_survey = [&](const char* note) {
    if (requested_app_surface_visible(request, evidence))
      return PlannedRedirect{*probe, note, RedirectKind::menu_probe};
    return PlannedRedirect{no_surface_recovery_probe(request), kNoSurfaceNote, RedirectKind::evidence};
  };
  if (!trusted && probe)
    return probe_or_survey(
        "SIVO opened the visible app's own application-menu probe from generic screen_evidence before "
        "trusting "
        "menu-row coordinates.");
  if (trusted_menu_visible(evidence))
    return {{"computer_capture", json::object()},
            "A menu/popup is already visible, so SIVO captured fresh screen_evidence before taking another "
            "app-menu "
            "action.",
            RedirectKind::evidence};
  if (probe)
    return probe_or_survey(
        "SIVO opened the visible app's own application-menu probe from generic screen_evidence instead of "
        "wasting "
        "an iteration.");
  if (requested_app_surface_visible(request, evidence))
    return {{"computer_key", {{"keys", "alt+f"}}},
            "SIVO opened the standard File menu fallback because no app-menu coordinate was available from "
            "screen_evidence.",
            RedirectKind::file_menu};
  return {no_surface_recovery_probe(request),
          "No requested desktop app surface is visible, so SIVO did not send app-menu shortcuts into its own "
          "chat "
          "window. SIVO switched to external evidence for a named-app install/launch route before trying "
          "menus or "
          "export.",
          RedirectKind::evidence};
}

PlannedRedirect plan_desktop_redirect(std::string_view request, const json& evidence, DesktopSituations& s,
                                      const std::filesystem::path& home, uint32_t iteration) {
  if (auto answer = dialog_answer(request, evidence, s, home))
    return {std::move(answer->call), std::move(answer->reason), RedirectKind::dialog};
  return app_menu_probe(request, evidence, s.menu_rows_fresh_until >= iteration, s.creation.placed);
}

std::optional<PlannedRedirect> reply_panel_redirect(std::string_view request, const json& evidence,
                                                    DesktopSituations& s, const std::filesystem::path& home) {
  auto answer = dialog_answer(request, evidence, s, home);
  if (!answer) return std::nullopt;
  return PlannedRedirect{std::move(answer->call), std::move(answer->reason), RedirectKind::dialog};
}

std::string panel_route_message(std::string_view reason) {
  return fmt::format(
      "A visible desktop dialog/panel is in front, so the next action was redirected through the panel "
      "route: {}",
      reason);
}

std::optional<PlannedRedirect> desktop_input_redirect(std::string_view request, const DesktopCall& call,
                                                      uint32_t iteration, DesktopSituations& s,
                                                      const std::filesystem::path& home,
                                                      const std::function<json(bool)>& observe) {
  const auto planned = [&](const char* label) {
    PlannedRedirect plan = plan_desktop_redirect(request, observe(false), s, home, iteration);
    plan.message = fmt::format("{}: {}", label, plan.message);
    return plan;
  };
  if (call.tool == "computer_key" && normalized_key(call.args).empty())
    return planned("Empty desktop key action redirected");
  const auto x = integer_arg(call.args, "x"), y = integer_arg(call.args, "y");
  if (call.tool == "computer_click" && !x && !y) return planned("Untargeted desktop click redirected");
  if (!is_desktop_input_tool(call.tool)) return std::nullopt;
  const json front = observe(true);
  if (auto answer = dialog_answer(request, front, s, home)) {
    static constexpr const char* kLeads[] = {
        "Desktop input redirected: a non-input app dialog is in front.",
        "Desktop input redirected: a file dialog is in front.",
        "Desktop input redirected: a visible app dialog/panel is in front."};
    // A click aimed at a menu behind a file dialog or panel is told so: the model meant a menu row
    // and learns that the dialog, not the menu, took its click.
    static constexpr const char* kMenuSurfaceLeads[] = {
        kLeads[0], "Menu-surface click redirected: a file dialog is in front.",
        "Menu-surface click redirected: a visible app dialog/panel is in front."};
    const bool menu_click = call.tool == "computer_click" && x && y && on_menu_surface(front, *x, *y);
    return PlannedRedirect{
        std::move(answer->call),
        fmt::format("{} {}", (menu_click ? kMenuSurfaceLeads : kLeads)[answer->family], answer->reason),
        RedirectKind::dialog};
  }
  if (call.tool == "computer_click" && x && y)
    return menu_row_decision(request, call, *x, *y, observe(false), s, iteration);
  if (call.tool == "computer_key" && is_inert_key(normalized_key(call.args))) {
    const json evidence = observe(false);
    if (dialog_in_front(evidence) || trusted_menu_visible(evidence)) return std::nullopt;
    PlannedRedirect plan = plan_desktop_redirect(request, evidence, s, home, iteration);
    plan.message = fmt::format(
        "Inert or menu-closing key redirected: no actionable modal or trusted menu is listed in current "
        "desktop "
        "evidence. {}",
        plan.message);
    return plan;
  }
  return std::nullopt;
}

void note_desktop_call_result(DesktopSituations& s, const DesktopCall& call, std::optional<RedirectKind> kind,
                              bool repeated_click_replacement, bool succeeded, const json& evidence,
                              uint32_t iteration) {
  if (!succeeded) return;
  bool opened = repeated_click_replacement ||
                (kind && (*kind == RedirectKind::menu_row || *kind == RedirectKind::menu_probe ||
                          *kind == RedirectKind::file_menu));
  if (!opened && !kind) {
    if (call.tool == "computer_key") {
      const std::string key = normalized_key(call.args);
      opened = key == "alt+f" || key == "f10";
    } else if (call.tool == "computer_click") {
      const auto x = integer_arg(call.args, "x"), y = integer_arg(call.args, "y");
      if (x && y) {
        for (const auto& action : evidence_array_at(evidence, "/app_control_evidence/app_menu_probe_actions")) {
          if (string_member(action, "tool") != "computer_click" || !action.contains("args")) continue;
          const auto px = integer_arg(action["args"], "x"), py = integer_arg(action["args"], "y");
          if (px && py && std::abs(*px - *x) <= 24 && std::abs(*py - *y) <= 24) opened = true;
        }
        if (!opened && s.menu_rows_fresh_until >= iteration) opened = on_menu_surface(evidence, *x, *y);
      }
    }
  }
  if (opened) s.menu_rows_fresh_until = iteration > UINT32_MAX - 4 ? UINT32_MAX : iteration + 4;
}

}  // namespace sivo::operator_::execute
