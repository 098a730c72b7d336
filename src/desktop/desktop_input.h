// One keyboard or mouse action on the desktop: the request's fields checked, the action turned
// into one xdotool run against the session display, and its outcome. Text to type goes to
// xdotool on its standard input, never as an argument (a text such as "--help" is text, and a long
// one does not meet the argument limit). Input aimed at one of the node's own windows (the one
// holding the focus, or one under the pointer's target) is refused, so that a run cannot click or
// type its own approval.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "desktop/desktop_control.h"

namespace sivo::desktop {

struct InputAction {
  // "type", "key", "click", "double_click", "right_click", "move", "drag", "scroll", "close_window"
  std::string action;
  std::optional<int64_t> x, y;                         // the pointer position, when both are integers
  std::string text;                                    // for "type"
  std::vector<std::string> keysyms;                    // for "key": modifiers first, main key last
  uint64_t button = 1;                                 // xdotool button of the click actions
  int64_t from_x = 0, from_y = 0, to_x = 0, to_y = 0;  // for "drag"
  uint64_t amount = 3;                                 // wheel notches of "scroll"
  std::string direction = "down";                      // of "scroll"
  std::string window;                                  // for "close_window": the X window id
};

// An X window id as the window tree and xdotool print it ("0x2c00007" or "46137351"), as a number.
std::optional<uint64_t> parse_window_id(std::string_view text);

// The action a body asks for ("type" when `action` is not a string).
std::string resolved_input_action(const nlohmann::json& body);

// The body checked: the action to run, or the refusal message.
Result<InputAction> parse_input_action(const nlohmann::json& body);

// The xdotool arguments of an action; for typing and keys aimed at `window` (xdotool's
// --window) when one is given.
std::vector<std::string> xdotool_input_args(const InputAction& action,
                                            const std::optional<std::string>& window = std::nullopt);

// The points an action aims at (the click point, both ends of a drag).
std::vector<std::pair<int64_t, int64_t>> input_target_points(const InputAction& action);

// Why the action must not run (its target is one of the node's own windows), or nothing.
std::optional<std::string> own_window_refusal(DesktopControl& desktop, const InputAction& action);

// Runs the action: {"action","ok","stderr","stdout"} when xdotool ran (wmctrl for "close_window",
// which asks the window manager to close the window as its own close button would), or
// {"action","error","ok":false} when it could not.
nlohmann::json run_input_action(DesktopControl& desktop, const InputAction& action,
                                const std::optional<std::string>& window = std::nullopt);

// Typing or keys for the routes that send them to the focused window: {"ok": true}, or
// {"error", "ok": false}. When xdotool ran and failed, it runs once more aimed at the window the
// node last brought up for an application, if it remembers one; that try's success is the answer,
// else the first run's standard error as it wrote it. One that could not start is "xdotool
// <action> failed: " and why.
nlohmann::json send_keystrokes(DesktopControl& desktop, const InputAction& action);

// One line for the audit log: the action, its points and the length of any text; never the text.
std::string input_audit_summary(const InputAction& action);

}  // namespace sivo::desktop
