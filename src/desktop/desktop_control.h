// The node's hold on the X11 desktop: which display it drives (chosen once), the runs of the X
// programs against it (xdotool, xprop, xwininfo, import, xclip: argument vectors, each with a time
// limit and its process group killed at the end), the measured click coordinate space, the last
// window brought to the front and the last coordinate-space finding printed. The node's state owns
// one; the computer routes and the operator's desktop tools share it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/process.h"
#include "core/result.h"
#include "core/time.h"

namespace sivo::desktop {

struct DesktopSettings {
  // Where the X server sockets lie; each "X<digits>" entry is a display the node may drive.
  std::filesystem::path x11_socket_dir = "/tmp/.X11-unix";
  // The node's private temporary root: raw frames and window pictures are written there, 0600.
  std::filesystem::path temp_root;
  // Every probe run (xprop, xdotool queries, captures) ends at this limit.
  std::chrono::milliseconds probe_limit{15000};
  // Typing may take this long, plus 12 ms a character.
  std::chrono::milliseconds typing_base_limit{10000};
  // The folders whose .desktop entries list the installed applications.
  std::vector<std::filesystem::path> application_dirs{"/usr/share/applications",
                                                      "/usr/local/share/applications",
                                                      "/var/lib/flatpak/exports/share/applications"};
  // The pid whose windows are the node's own (input aimed at them is refused).
  int64_t own_pid = 0;
};

// The settings from the environment: SIVO_X11_SOCKET_DIR, SIVO_DESKTOP_APPLICATION_DIRS (folders
// joined with ":"), SIVO_DESKTOP_PROBE_TIMEOUT_MS; the temporary root is given.
DesktopSettings desktop_settings(const Env& env, std::filesystem::path temp_root);

// The click coordinate space as xdotool reports it, or why it could not be measured.
struct ClickSpace {
  uint32_t width = 0;
  uint32_t height = 0;
  std::string source;  // how it was measured; empty when unmeasured
  std::string reason;  // why it was not measured
  bool measured() const { return width > 0 && height > 0; }
};

// The first two pieces of `text` split at every non-digit that parse as non-zero 32-bit numbers.
std::optional<std::pair<uint32_t, uint32_t>> read_two_numbers(std::string_view text);

struct ActivatedWindow {
  std::string app;
  std::string window_id;
};

class DesktopControl {
 public:
  // `clock` times how long a measured click space is kept (the node's clock).
  DesktopControl(DesktopSettings settings, const Env& env, const Clock& clock);
  DesktopControl(const DesktopControl&) = delete;
  DesktopControl& operator=(const DesktopControl&) = delete;

  const DesktopSettings& settings() const { return settings_; }
  // The node's clock, for the ages of what the desktop code keeps (the resource evidence cache).
  const Clock& clock() const { return clock_; }

  // The display every X program of the node drives: the first display of the socket folder
  // (other than our own DISPLAY) whose root names a window manager, else our own DISPLAY, else
  // ":99". Decided on first use, then kept.
  std::string session_display();

  // One run of an X program with DISPLAY set to the session display, limited to `limit` (the
  // probe limit when absent). The error means the program could not be started.
  Result<ProcessOutcome> run_x11(std::string_view program, std::vector<std::string> args,
                                 std::optional<std::string> stdin_text = std::nullopt,
                                 std::optional<std::chrono::milliseconds> limit = std::nullopt);

  // The click space, measured at most every 30 seconds.
  ClickSpace measure_click_space();

  // Prints `line` unless it is the last line printed through this call.
  void print_finding_once(const std::string& line);

  std::optional<ActivatedWindow> last_activated_window() const;
  void set_last_activated_window(ActivatedWindow window);

  // The size of the last screenshot given to a model: coordinates read off it are converted into
  // click units. Nothing until the first capture.
  std::optional<std::pair<uint32_t, uint32_t>> last_picture_size() const;
  void set_last_picture_size(uint32_t width, uint32_t height);

  // True when the X program can be found on PATH.
  bool has_program(std::string_view name);

 private:
  std::string choose_session_display();

  DesktopSettings settings_;
  const Env& env_;
  const Clock& clock_;
  ProgramCache programs_;
  std::once_flag display_once_;
  std::string display_;
  mutable std::mutex mutex_;
  std::optional<std::pair<ClickSpace, std::chrono::steady_clock::time_point>> click_space_;
  std::string last_finding_;
  std::optional<ActivatedWindow> last_activated_;
  std::optional<std::pair<uint32_t, uint32_t>> last_picture_;
};

}  // namespace sivo::desktop
