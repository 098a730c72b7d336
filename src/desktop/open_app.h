// Starting a desktop application by its plain name and bringing its window to the front: the
// installed applications (desktop entries), the application's own Exec line or program started
// as an argument vector in a session of its own (never through a shell), the window found by its
// class and activated, the running check, and opening a URL in the default browser.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "desktop/desktop_control.h"

namespace sivo::desktop {

struct OpenAppWaits {
  std::chrono::milliseconds after_launch{1200};
  std::chrono::milliseconds window_retry{600};
  int window_attempts = 10;
};
// SIVO_OPEN_APP_WAIT_MS and SIVO_OPEN_APP_RETRY_MS.
OpenAppWaits open_app_waits(const Env& env);

bool is_valid_app_name(std::string_view name);
// The longest piece of at least three characters of the lower-cased name split at "-", "." and
// "_" (the first or the last among equals), else the whole lower-cased name.
std::string app_search_token(std::string_view name, bool last_among_equals);

std::vector<std::string> find_installed_applications(const std::vector<std::filesystem::path>& dirs,
                                                     std::string_view query);

// The argument vector of a desktop entry's Exec line: quoting as the entry format has it, field
// codes (%f, %U, ...) dropped, "%%" kept as "%". Nothing when the line is empty or malformed.
std::optional<std::vector<std::string>> desktop_exec_argv(std::string_view exec);

// Starts `argv` detached (a session of its own, no descriptors of ours, the allow-listed
// environment plus DISPLAY); its pid. It is reaped when it ends and never stopped by the node.
Result<int> launch_detached(const std::vector<std::string>& argv, const std::string& display);

// The window is looked for by the class the name's search token names, else by the title of the
// application's desktop entry (`entry_name`; some programs set no class).
std::optional<std::string> activate_app_window(DesktopControl& desktop, std::string_view name,
                                               const OpenAppWaits& waits, const std::string& entry_name = "");

// Gives the keyboard back to the window the node last brought up for an application, before keys
// or text are sent: raised when it is still on screen, else that application's current window is
// looked for (and remembered in its place). Nothing when no window was brought up.
void ensure_input_focus(DesktopControl& desktop, const OpenAppWaits& waits);

// True when a process other than ours has the token in its name or command line.
bool app_is_running(std::string_view name);

std::string run_open_app_tool(DesktopControl& desktop, std::string_view name, const OpenAppWaits& waits);

// Opens a URL (already screened by the caller) with xdg-open as an argument vector.
std::string open_url_in_browser(DesktopControl& desktop, const std::string& url);

}  // namespace sivo::desktop
