// The operator's desktop tools: pointer, keys, typing, the clipboard, the screen capture and
// open_app. Input goes through the node's own /system/input route (the owner's rules apply there);
// around it the tools convert a coordinate read off the last screenshot into click units, tell
// whether the action changed the screen (and which window held the focus when it did not), and
// attach a fresh screenshot with window evidence.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/time.h"
#include "db/memory/memory_access.h"
#include "desktop/desktop_control.h"
#include "operator/run/run_context.h"
#include "operator/tools/local_api.h"

namespace sivo::operator_ {

struct ComputerToolDeps {
  LocalApi api;
  desktop::DesktopControl& desktop;
  // The pause after an input before the screen is looked at again (SIVO_COMPUTER_SETTLE_MS).
  std::chrono::milliseconds settle{650};
  // The run's memories: each look at an application remembers its control map there and hands
  // back the maps of earlier looks. None: nothing is recalled or stored.
  const db::MemoryAccess* memory = nullptr;
  // The clock computer_wait waits on and the run whose cancel ends that wait early. None: a plain
  // wait on the system clock.
  Clock* clock = nullptr;
  const RunContext* run = nullptr;
};

// computer_wait: `ms` clamped to 50..10000 (600 when absent or not a whole number of at least 0),
// waited on `clock` in steps that end early when `run` is cancelled.
std::string run_computer_wait(const nlohmann::json& args, Clock* clock, const RunContext* run);

// computer_move, computer_click, computer_double_click, computer_drag, computer_scroll,
// computer_type, computer_key and computer_close_window (a window closed through the window
// manager, as its own close button would: a dialog that takes no input is dismissed this way).
bool is_computer_input_tool(std::string_view name);
// Every desktop tool with a body here (the input tools, the clipboard, capture, window, wait, open_app).
bool is_computer_tool(std::string_view name);
// The tools that act on the desktop: the first of them in a run asks the person's consent.
bool is_desktop_acting_tool(std::string_view name);

// The /system/input body of an input tool's arguments.
nlohmann::json computer_input_payload(std::string_view tool, const nlohmann::json& args);

struct PlacedPoint {
  int64_t x = 0, y = 0;
  std::string reason;
  bool guess = false;
};
// A point a model read off a width x height picture, as a click coordinate.
Result<PlacedPoint> place_point_on_screen(double x, double y, uint32_t width, uint32_t height,
                                          std::string_view model, const desktop::ClickSpace& click);

std::string run_computer_input_tool(const ComputerToolDeps& deps, std::string_view tool,
                                    const nlohmann::json& args);
std::string run_clipboard_tool(const ComputerToolDeps& deps, std::string_view tool,
                               const nlohmann::json& args);
std::string run_computer_capture_tool(const ComputerToolDeps& deps, const nlohmann::json& args);
std::string run_computer_tool(const ComputerToolDeps& deps, std::string_view tool,
                              const nlohmann::json& args);

}  // namespace sivo::operator_
