#include "operator/run_gates/desktop_app_hints.h"

#include <initializer_list>
#include <string>

#include "core/text.h"

namespace sivo::operator_::run_gates {
namespace {

constexpr std::string_view kLaunch =
    "Desktop-app launch/install needed: current screen evidence does not show the requested desktop "
    "application, so menu shortcuts would control the wrong window. Stop probing menus. Use current install "
    "evidence or web/search evidence to obtain and launch the named app itself, then capture the app window "
    "and only then use menus/export. If the named app cannot be obtained or launched, report that blocker "
    "exactly.";
constexpr std::string_view kInstallRepair =
    "Desktop-app install repair needed: current evidence says the named Windows app is not runnable from the "
    "local launcher/runtime prefix. Do not keep probing imaginary local paths and do not switch to "
    "substitute "
    "apps. Next, find a named-tool installer or archive from evidence or web search, verify it matches the "
    "requested application name, install/extract it into a user-owned persistent prefix or app folder, "
    "launch "
    "the named app, capture the desktop, then control/export the requested artifact. If no trustworthy "
    "named-tool installer/archive can be found, report that exact blocker.";
constexpr std::string_view kAction =
    "Desktop-app action needed: the last shell action was empty, so no real progress happened. If the "
    "requested app window is visible, use desktop input now: focus it, open the app/application menu from "
    "screen_evidence app_menu_probe_actions or computer_key {\"keys\":\"alt+f\"} when listed, navigate "
    "visible "
    "menu rows with click/arrows/Return, paste paths with the clipboard, or run a helper script that "
    "controls "
    "the requested app UI. Do not emit empty or placeholder tool calls.";
constexpr std::string_view kNavigation =
    "Desktop-app navigation needed: plain canvas clicks or drags rarely create/export the requested artifact "
    "by themselves. When the requested app is visible and no actionable modal is listed, use app-level "
    "controls next: screen_evidence app_menu_probe_actions, visible menu row coordinates, computer_key "
    "{\"keys\":\"alt+f\"} when listed, ctrl+s, arrow navigation, clipboard paths, or a helper automation "
    "script "
    "that drives the requested app's menus/import/export UI. Do not repeat blank canvas clicks unless the "
    "latest evidence shows a specific target.";
constexpr std::string_view kControl =
    "Desktop-app control needed: a visible application window or dialog is present. Act on it now with "
    "desktop input, then capture again: use computer_key with {\"keys\":\"Return\"} for a focused default "
    "button, {\"keys\":\"Escape\"} for a blocking first-run/help overlay, or one of the suggested "
    "computer_click coordinates from screen_evidence. Do not wait, summarize, or switch routes while the "
    "visible requested-tool UI is waiting.";
constexpr std::string_view kRecovery =
    "Desktop-app recovery needed: the requested application/tool did not launch cleanly from the current "
    "route. Treat this as unresolved dependency/runtime evidence, not progress or success. Next, choose one "
    "concrete evidence-backed action: try a different named-tool candidate path from the observed evidence, "
    "resolve the missing prerequisite/runtime, try the normal installer then the installed app path, inspect "
    "the app's own automation/export interface, capture the desktop after launch, or report the exact "
    "blocker "
    "if the named tool cannot run. Do not retry the same failed launch route or loop on passive observation "
    "while the requested output artifact remains unverified.";

bool any_of(const std::string& text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (text.find(w) != std::string::npos) return true;
  return false;
}

}  // namespace

std::optional<std::string_view> desktop_app_hint(std::string_view results) {
  const std::string t = text::to_lower(results);
  if (t.find("no requested desktop app surface is visible") != std::string::npos) return kLaunch;
  if (any_of(t, {"wine_prefix_not_found", "matching launcher is stale", "stale runtime/prefix",
                 "missing/stale wineprefix", "wine prefix does not exist"}))
    return kInstallRepair;
  if (any_of(t, {"bash command is required", "empty bash call"})) return kAction;
  const bool modal = t.find("possible_modal_dialog") != std::string::npos;
  const bool windows = t.find("visible_windows") != std::string::npos;
  const bool canvas_action = any_of(
      t, {"\"action\":\"click\"", "\"action\": \"click\"", "\"action\":\"drag\"", "\"action\": \"drag\""});
  if (canvas_action && windows && t.find("suggested_next_actions") != std::string::npos && !modal)
    return kNavigation;
  if (modal || (windows && t.find("installer") != std::string::npos)) return kControl;
  if (any_of(t, {"import_dll", "unimplemented function", "failed to start", "service protocol error",
                 "timed out after", "process group was terminated"}) ||
      (t.find("library ") != std::string::npos && t.find(" not found") != std::string::npos))
    return kRecovery;
  return std::nullopt;
}

}  // namespace sivo::operator_::run_gates
