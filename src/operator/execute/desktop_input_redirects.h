// The desktop run's check of each input call the model proposes, on fresh window evidence: input
// that cannot help is replaced by a better action. A key with no keys or a click without a point
// gets the planner's step; any input while a dialog or an in-app panel is in front goes to that
// dialog (closed through the window manager when it takes no keyboard, filled when it is a file
// dialog, its likely buttons tried one after the other when it is a panel of a creation request);
// a click on a menu row that does nothing for the requested artifact, on a stale menu or on the
// canvas beside a freshly opened menu becomes the evidence-labelled row or a new look at the
// application's menu; a navigating or menu-closing key with nothing on screen to act on becomes
// the planner's step. The planner asks the dialog answers first and then the application menu:
// its labelled row, its own menu probe, the File menu, or, with the requested application not on
// screen, a read-only shell survey of where it is installed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "operator/execute/desktop_fast_path.h"
#include "operator/execute/desktop_redirects.h"

namespace sivo::operator_::execute {

// What a redirect did: 0 a menu row used, 1 the application's menu probe opened, 2 evidence
// gathered (a capture or the install survey), 3 the standard File menu, 4 a dialog answered.
enum class RedirectKind : uint8_t { menu_row = 0, menu_probe = 1, evidence = 2, file_menu = 3, dialog = 4 };

struct PlannedRedirect {
  DesktopCall call;
  std::string message;
  RedirectKind kind = RedirectKind::evidence;
};

// A panel of a creation request in front (its title a dialog word, not a file dialog, 220 x 120 or
// more, not refusing the keyboard): a click at the likely button for the attempt. A compact panel
// (under 500 x 300) is tried at its lower right, then its lower centre; a panel inside a much
// larger main window at the main window's source tab, then its centre; any other panel at its own
// source tab, centre and lower centre. None past the last position.
std::optional<DialogRecovery> visible_panel_action(std::string_view request, const nlohmann::json& evidence,
                                                   uint32_t attempt);

// The requested application is on screen: the main window (else a menu or popup window, else a
// visible window) is neither the node's own nor a browser and, where the request names the
// application, carries one of its words.
bool requested_app_surface_visible(std::string_view request, const nlohmann::json& evidence);

// A read-only shell survey of where the named application is: matching windows, processes,
// launchers, installers and files of the requested formats (40 s).
DesktopCall no_surface_recovery_probe(std::string_view request);

// The application menu's answer, never none: with trusted rows, the labelled row for the request;
// else its own menu probe when the application is on screen (the survey when it is not); with a
// menu already open, a fresh capture; the File menu shortcut; at last the survey.
PlannedRedirect app_menu_probe(std::string_view request, const nlohmann::json& evidence, bool trust_menu_rows,
                               bool content_placed);

// The planner's step for input that cannot run as proposed: the dialog answers in turn (each
// counted per dialog as in the fast path; the last step of an open dialog counts as content
// placed), else the application menu's answer with the rows trusted while they are fresh.
PlannedRedirect plan_desktop_redirect(std::string_view request, const nlohmann::json& evidence,
                                      DesktopSituations& situations, const std::filesystem::path& home,
                                      uint32_t iteration);

// The reply-level panel route, asked before the calls of a desktop reply are screened: a dialog
// that takes no keyboard, then a file dialog, then a panel of a creation request in front (each
// counted per dialog, as the planner counts them) answers the whole reply with one call, whose
// message is the detector's reason. None: the reply's calls go on as proposed.
std::optional<PlannedRedirect> reply_panel_redirect(std::string_view request, const nlohmann::json& evidence,
                                                    DesktopSituations& situations,
                                                    const std::filesystem::path& home);

// What the model is told when the panel route took its reply.
std::string panel_route_message(std::string_view reason);

// The check of one proposed input call (observe(broad) reads the desktop afresh; asked only where
// a step needs it). None: the call runs as proposed.
std::optional<PlannedRedirect> desktop_input_redirect(std::string_view request, const DesktopCall& call,
                                                      uint32_t iteration, DesktopSituations& situations,
                                                      const std::filesystem::path& home,
                                                      const std::function<nlohmann::json(bool)>& observe);

// After a desktop call ran: the application menu counts as freshly opened for four iterations
// when a menu-row, menu-probe or File-menu redirect, a repeated-click replacement or the model's
// own menu action (alt+f, F10, a click on the menu probe's point or, while fresh, on a menu
// surface) succeeded. `evidence` is the look the call was checked against (may be empty).
void note_desktop_call_result(DesktopSituations& situations, const DesktopCall& call,
                              std::optional<RedirectKind> redirect_kind, bool repeated_click_replacement,
                              bool succeeded, const nlohmann::json& evidence, uint32_t iteration);

}  // namespace sivo::operator_::execute
