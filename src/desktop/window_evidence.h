// Window evidence: what is on the desktop right now, for a model about to click or type. The
// visible windows (largest first), the windows that may be modal dialogs in the way with key and
// click suggestions for each, a grade of how useful the evidence is, a snapshot of the active
// window, and the estimate of how the application in front can be controlled
// ("app_control_evidence").
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "desktop/desktop_control.h"
#include "desktop/window_tree.h"

namespace sivo::desktop {

// The evidence built from an already read (and probed) window list.
nlohmann::json window_evidence_from_windows(const std::vector<DesktopWindow>& windows,
                                            bool broad_dialog_scan);

// The five suggestions of one possible modal dialog. A confirmation ("Replace existing file?")
// is never answered with Return: its only key suggestion is Escape.
nlohmann::json dialog_suggestions(const DesktopWindow& dialog);

// Reads the tree, probes the dialog candidates and builds the evidence, the application control
// estimate labelled from the main window's resource evidence where its application has any; the
// unavailable form when no tree was returned.
nlohmann::json build_desktop_app_control_map(DesktopControl& desktop, bool broad_dialog_scan);

bool has_modal_action(const nlohmann::json& evidence);
// A menu or popup of the application is open and rows of it were estimated.
bool has_actionable_menu(const nlohmann::json& evidence);

}  // namespace sivo::desktop
