// How the application in front can be controlled, estimated from the window tree alone: its main
// window, a fingerprint of the application, the menus, popups and toolbar palettes open around it
// with the rows a click could reach, probes that open its own menus, and a walk through the usual
// creation controls of a creative or CAD application (open a creation drop-down, pick the first
// palette item, place, size and commit the object). Every coordinate is a guess from window
// geometry, so every text says to capture the screen again after acting on it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "desktop/window_tree.h"

namespace sivo::desktop {

// The main window: the first of the windows that are neither auxiliary nor the node's own, have a
// title or a class (a window manager's frame has neither) and are either 240 x 160 or more, or
// titled, classed and 120 x 40 or more (on the screen either way), the large ones first, then by
// area; none without such a window.
std::optional<DesktopWindow> pick_primary_app_window(const std::vector<DesktopWindow>& windows);

// The words of a window object's class, then its title (letters and digits, lower-cased, three
// characters or more, common words and repeats left out), the first 8.
std::vector<std::string> compute_identity_tokens(const nlohmann::json& window);
// The identity tokens joined with "."; without any, "window." and a 64-bit FNV-1a hash of the
// class and title in 16 hexadecimal digits.
std::string compute_app_fingerprint(const nlohmann::json& window);

// A label for estimated rows and creation probes: an id and what it reads.
struct ControlLabel {
  std::string id, label;
};

// A command id as words: trailing "Command" and "Cmd" dropped, underscores and hyphens made
// spaces, a space before an upper-case letter after a lower-case letter or digit
// ("exportMeshCommand" reads "export Mesh").
std::string humanize_command_id(std::string_view id);

// The labels the application's resource evidence (resource_evidence) gives: its menu commands
// (their own label, else the id as words; 16 at most), its translators' formats ("export format
// .stl"; 12 at most) and its creation controls and ready-made assets (16 at most, each id and
// label once). Empty without resource evidence or such entries.
std::vector<ControlLabel> menu_command_labels(const nlohmann::json& resource_evidence);
std::vector<ControlLabel> translator_format_labels(const nlohmann::json& resource_evidence);
std::vector<ControlLabel> creation_labels(const nlohmann::json& resource_evidence);

// The creation walk over a main window at (x, y) of width x height: seven steps for each of at
// least three creation controls (the labels, else three toolbar candidates), at most 30 actions.
nlohmann::json build_creation_probe_actions(int64_t x, int64_t y, int64_t width, int64_t height,
                                            const std::vector<ControlLabel>& creation_labels = {});
// The same walk labelled from the resource evidence: its creation labels; without them but with
// creation controls, assets, text-command routes or automation panels listed, three generic shape
// candidates.
nlohmann::json build_creation_probe_actions(int64_t x, int64_t y, int64_t width, int64_t height,
                                            const nlohmann::json& resource_evidence);

// The "app_control_evidence" object of the window evidence; none without a main window. With the
// application's resource evidence the menu, palette and popup rows carry its labels (numbered
// placeholders without), the creation walk its creation controls, and an excerpt of the evidence
// is kept under "resource_evidence".
std::optional<nlohmann::json> estimate_app_control_evidence(
    const std::vector<DesktopWindow>& windows, const std::optional<nlohmann::json>& resource_evidence = std::nullopt);

}  // namespace sivo::desktop
