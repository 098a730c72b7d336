// Pictures of the whole desktop: the chain of capture programs (the first that works is kept), the
// blank check of a compositing desktop's black root and the frame rebuilt from its windows, the
// comparison with the click coordinate space (a picture in another scale is resized into click
// units), and the small base64 JPEG frames that vision and change checks read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"
#include "desktop/desktop_control.h"

namespace sivo::desktop {

// A fresh path in the node's private temporary root: "<prefix>-<pid>-<random>.png".
std::filesystem::path private_picture_path(const DesktopControl& desktop, std::string_view prefix);

// Captures the desktop into `target` (a path the node chose in its private root). The path, or
// "Screenshot failed: ..." when no capture program worked.
Result<std::filesystem::path> capture_desktop_screenshot(DesktopControl& desktop,
                                                         const std::filesystem::path& target);

// True only when the picture decodes and its mean grey level is below 0.004.
bool is_blank_capture(const std::filesystem::path& path);

// Rebuilds the picture at `target` from the visible windows on a black canvas of the display size.
Status compose_frame_from_windows(DesktopControl& desktop, const std::filesystem::path& target);

// How a screenshot relates to the click space.
struct CoordinateSpace {
  enum class State { agree, scaled, different_shapes, unmeasured } state = State::unmeasured;
  uint32_t picture_width = 0, picture_height = 0;
  uint32_t click_width = 0, click_height = 0;
  double factor_x = 1, factor_y = 1;
  std::string reason;
};
std::string describe_coordinate_space(const CoordinateSpace& space);
// Compares the picture (its size as read from the header) with `click`; a picture of the same
// shape in another scale is resized in place into click units.
CoordinateSpace check_coordinate_space(const std::filesystem::path& path,
                                       std::optional<std::pair<uint32_t, uint32_t>> size,
                                       const ClickSpace& click);

struct ScreenFrame {
  std::string base64;
  uint32_t width = 0;
  uint32_t height = 0;
};
// The desktop as a JPEG at most `max_width` wide (240 to 2560) at `quality` (30 to 95), in base64.
Result<ScreenFrame> capture_screen_frame(DesktopControl& desktop, uint32_t max_width, uint32_t quality);

}  // namespace sivo::desktop
