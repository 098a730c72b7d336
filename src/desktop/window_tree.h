// The desktop's window tree as `xwininfo -root -tree` prints it, read into window records; the
// classification of windows (auxiliary ones to pass over, the node's own) and of titles (dialogs,
// file dialogs); the dialog candidates and their map-state and input-hint probes.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/desktop_control.h"

namespace sivo::desktop {

struct DesktopWindow {
  std::string id;
  std::string title;
  std::string klass;  // the quoted names in the parentheses, joined by single spaces
  uint64_t depth = 0;
  uint32_t width = 0, height = 0;
  int32_t x = 0, y = 0;  // relative to the parent window, as the tree prints it first
  // The position on the screen (the tree's second, "+X+Y" token), where pointer input lands: under
  // a reparenting window manager the parent is the manager's frame, not the root.
  std::optional<int32_t> screen_x, screen_y;
  std::optional<bool> viewable;
  std::optional<bool> accepts_input;
};

nlohmann::json window_entry_to_json(const DesktopWindow& w);

// One probe run: standard output (standard error when the output is blank), cut to `cap`
// characters with "\n[truncated]"; nothing when the program cannot start, times out or prints
// nothing.
std::optional<std::string> run_probe_command(DesktopControl& desktop, std::string_view program,
                                             std::vector<std::string> args, std::chrono::milliseconds limit,
                                             size_t cap);
std::string truncate_with_marker(std::string_view text, size_t limit);

std::vector<DesktopWindow> parse_window_tree(std::string_view text);

bool is_ignorable_window(const DesktopWindow& w);
bool is_own_app_window(const DesktopWindow& w);
bool title_looks_like_dialog(std::string_view title);
enum class FileDialogKind { open, save };
std::optional<FileDialogKind> file_dialog_kind(std::string_view title);
inline bool is_file_dialog_title(std::string_view title) { return file_dialog_kind(title).has_value(); }
// A confirmation ("Replace existing file?", "Save changes?"): answered with Escape, never Return.
bool is_confirmation_title(std::string_view title);
std::string normalize_app_name(std::string_view text);

struct DialogCandidate {
  size_t index = 0;
  int rank = 0;
  uint64_t area = 0;
};
std::vector<DialogCandidate> dialog_probe_candidates(const std::vector<DesktopWindow>& windows);
void probe_window_states(DesktopControl& desktop, std::vector<DesktopWindow>& windows,
                         const std::vector<DialogCandidate>& candidates);

}  // namespace sivo::desktop
