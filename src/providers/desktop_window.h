// DesktopWindow, one entry of the desktop's window tree as the desktop-control tools see it, and
// its JSON form (the window object of their evidence and of the app-control window map).
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace sivo::providers {

struct DesktopWindow {
  std::string id;
  std::string title;
  std::string window_class;
  uint64_t depth = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t x = 0;  // relative to the parent window, as the window tree prints it
  int32_t y = 0;
  std::optional<bool> viewable;       // none until the map-state probe has decided
  std::optional<bool> accepts_input;  // none until the input-hint probe has decided
};

// {"id", "title", "class", "geometry": {"width", "height", "x", "y"}, "depth"}, plus "viewable"
// and "accepts_input" only when they are known. Keys come out in ascending order.
nlohmann::json window_entry_to_json(const DesktopWindow& window);

}  // namespace sivo::providers
