// The start of a desktop task's execute phase, before the model is first asked: one look at the
// desktop and the machine (the active window, a screen capture with its window evidence, a short
// shell survey of the usual download and program folders), for a request that names its
// application the installed launcher of it started and its local installers, archives and
// program folders inspected, a key press for a modal dialog that blocks the screen (Return for its
// default action, then Escape for an overlay that is still there; never a file dialog), and the
// observations handed to the model as its first results.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/installed_launchers.h"

namespace sivo::operator_::execute {

// What the first look at the desktop reaches of the run: one tool call (the result text), one
// event to the run's event channel, and the search of this machine's launchers for the words that
// name the application.
class DesktopLookPorts {
 public:
  virtual ~DesktopLookPorts() = default;
  virtual boost::asio::awaitable<std::string> call(std::string tool, nlohmann::json args) = 0;
  virtual void emit(nlohmann::json event) = 0;
  virtual boost::asio::awaitable<desktop::LauncherChoice> installed_launchers(
      std::vector<std::string> terms) = 0;
  // The pause that lets the desktop settle after a key press, on the run's executor.
  virtual boost::asio::awaitable<void> settle(std::chrono::milliseconds pause);
};

// The baseline calls (name, arguments), in order: one "computer_capture" alone for a request that only
// looks at the screen; else "computer_window", "computer_capture" and the shell survey; no shell
// call for a request that forbids the shell.
std::vector<std::pair<std::string, nlohmann::json>> baseline_observation_calls(std::string_view request);

// The shell inspection of the local installers, archives and program folders whose names hold a
// word that names the request's application (with their resource files and menu and export
// clues): one "bash" call, none when the request names no application.
std::vector<std::pair<std::string, nlohmann::json>> candidate_inspection_calls(std::string_view request);

// The first suggested action's window in a capture or key result's window evidence that reads as
// a dialog and is not a file dialog: its title and whether it asks for a confirmation ("Replace
// existing file?"), which is only ever dismissed. None without such a window or evidence.
struct BlockingDialog {
  std::string title;
  bool confirmation = false;
};
std::optional<BlockingDialog> blocking_dialog(std::string_view tool_result);

// The user message that carries the observations (joined, clipped to 12,000 characters) and the
// named-tool candidate paths found in them, or the sentence for none.
std::string bootstrap_message(std::string_view request, const std::vector<std::string>& observations);

// Runs the baseline calls, the launcher attempt (the best installed launcher started through
// `open_app`, then a fresh capture), the candidate inspection and the dialog key probe through
// the ports, telling each call and result (iteration 0) through their `emit`: the message for the
// model.
boost::asio::awaitable<std::string> desktop_bootstrap_message(std::string request, DesktopLookPorts& ports);

}  // namespace sivo::operator_::execute
