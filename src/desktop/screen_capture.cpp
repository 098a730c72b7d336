#include "desktop/screen_capture.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "core/base64.h"
#include "core/log.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "desktop/pictures.h"
#include "server/auth/crypto_kit.h"

namespace sivo::desktop {

namespace fs = std::filesystem;

namespace {

std::string fixed3(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

std::string size_text(uint32_t w, uint32_t h) { return std::to_string(w) + "x" + std::to_string(h); }

bool write_private_file(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  fs::remove(path, ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, ec);
  return static_cast<bool>(out);
}

// The value of "<key>=" in `xdotool getwindowgeometry --shell` output.
std::optional<int64_t> shell_value(std::string_view out, std::string_view key) {
  for (const auto line : text::split_lines(out)) {
    const auto t = text::trim(line);
    if (!t.starts_with(key) || t.size() <= key.size() || t[key.size()] != '=') continue;
    const auto rest = t.substr(key.size() + 1);
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    if (ec == std::errc() && end == rest.data() + rest.size()) return v;
  }
  return std::nullopt;
}

}  // namespace

fs::path private_picture_path(const DesktopControl& desktop, std::string_view prefix) {
  return desktop.settings().temp_root / (std::string(prefix) + "-" + std::to_string(::getpid()) + "-" +
                                         server::auth::random_hex(8) + ".png");
}

Result<fs::path> capture_desktop_screenshot(DesktopControl& desktop, const fs::path& target) {
  const std::string file = target.string();
  struct Tool {
    const char* program;
    std::vector<std::string> args;
  };
  const Tool chain[] = {{"import", {"-window", "root", file}},
                        {"scrot", {file}},
                        {"grim", {file}},
                        {"screencapture", {"-x", file}}};
  bool captured = false;
  for (const auto& tool : chain) {
    if (!desktop.has_program(tool.program)) continue;
    const auto run = desktop.run_x11(tool.program, tool.args);
    if (run && run->exit_code == 0 && !run->timed_out) {
      captured = true;
      break;
    }
  }
  if (!captured)
    return fail(
        "Screenshot failed: no working capture tool found (tried import, scrot, grim, screencapture)");
  std::error_code ec;
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, ec);
  if (is_blank_capture(target)) {
    if (const auto composed = compose_frame_from_windows(desktop, target); composed) {
      log::out("[Screen] root capture was blank (compositing desktop) - composed the frame from its windows");
    } else {
      log::out("[Screen] root capture was blank and composing failed: " + composed.error().message);
    }
  }
  const auto space = check_coordinate_space(target, image_dimensions(target), desktop.measure_click_space());
  desktop.print_finding_once(describe_coordinate_space(space));
  return target;
}

bool is_blank_capture(const fs::path& path) {
  const auto picture = read_picture(path);
  return picture && mean_grey(*picture) < 0.004;
}

Status compose_frame_from_windows(DesktopControl& desktop, const fs::path& target) {
  const auto geometry = desktop.run_x11("xdotool", {"getdisplaygeometry"});
  if (!geometry) return fail("could not read the display size: " + geometry.error().message);
  uint32_t width = 1920, height = 1080;
  {
    std::vector<std::string_view> words;
    std::string_view rest = geometry->out;
    while (!rest.empty()) {
      const size_t start = rest.find_first_not_of(" \t\r\n");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const size_t end = rest.find_first_of(" \t\r\n");
      words.push_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end);
    }
    uint32_t v = 0;
    if (words.size() > 0 &&
        std::from_chars(words[0].data(), words[0].data() + words[0].size(), v).ec == std::errc() && v > 0)
      width = v;
    if (words.size() > 1 &&
        std::from_chars(words[1].data(), words[1].data() + words[1].size(), v).ec == std::errc() && v > 0)
      height = v;
  }
  const auto listed = desktop.run_x11("xdotool", {"search", "--onlyvisible", "--name", "."});
  if (!listed) return fail("could not list windows: " + listed.error().message);
  Picture canvas = black_canvas(width, height);
  size_t counted = 0;
  for (const auto line : text::split_lines(listed->out)) {
    const std::string id(text::trim(line));
    if (id.empty()) continue;
    const auto shell = desktop.run_x11("xdotool", {"getwindowgeometry", "--shell", id});
    if (!shell || shell->exit_code != 0) continue;
    const int64_t x = shell_value(shell->out, "X").value_or(0);
    const int64_t y = shell_value(shell->out, "Y").value_or(0);
    const auto w = shell_value(shell->out, "WIDTH");
    const auto h = shell_value(shell->out, "HEIGHT");
    if (!w || !h || *w < 40 || *h < 40 || x >= width || y >= height) continue;
    const fs::path part = private_picture_path(desktop, "sivo-win");
    const auto grabbed = desktop.run_x11("import", {"-window", id, part.string()});
    if (grabbed && grabbed->exit_code == 0) {
      if (const auto picture = read_picture(part)) {
        paste_picture(canvas, *picture, std::max<int64_t>(0, x), std::max<int64_t>(0, y));
        ++counted;
      }
    }
    std::error_code ec;
    fs::remove(part, ec);
  }
  if (counted == 0) return fail("no visible windows could be composed into a frame");
  const auto png = encode_png(canvas);
  if (!png || !write_private_file(target, *png))
    return fail("no visible windows could be composed into a frame");
  return {};
}

std::string describe_coordinate_space(const CoordinateSpace& s) {
  using State = CoordinateSpace::State;
  const std::string picture = size_text(s.picture_width, s.picture_height);
  const std::string click = size_text(s.click_width, s.click_height);
  switch (s.state) {
    case State::agree:
      return "[Screen] the screenshot and the click coordinate space agree at " + picture +
             ", so a coordinate read off the picture can be clicked as it is";
    case State::scaled:
      return "[Screen] the screenshot is " + picture + " but a click coordinate is in a " + click +
             " space (" + fixed3(s.factor_x) + "x by " + fixed3(s.factor_y) +
             "x) - scaling the picture into click units so a coordinate read off it lands where it looks";
    case State::different_shapes:
      return "[Screen] the screenshot is " + picture + " and the click coordinate space is " + click +
             " - different shapes, not a scale, so the picture was left alone. A coordinate read off it may "
             "not be "
             "where a click lands";
    case State::unmeasured:
      break;
  }
  return "[Screen] the screenshot is " + picture +
         " image pixels and the click coordinate space could not be measured here (" + s.reason +
         ") - a coordinate read off this picture may not be where a click lands";
}

CoordinateSpace check_coordinate_space(const fs::path& path,
                                       std::optional<std::pair<uint32_t, uint32_t>> size,
                                       const ClickSpace& click) {
  using State = CoordinateSpace::State;
  CoordinateSpace s;
  if (!size) {
    s.reason = "the captured file could not be read as an image";
    return s;
  }
  s.picture_width = size->first;
  s.picture_height = size->second;
  if (s.picture_width == 0 || s.picture_height == 0) {
    s.reason = "the captured image reported no size";
    return s;
  }
  if (!click.measured()) {
    s.reason = click.reason.empty() ? "no display tool on this machine could report it" : click.reason;
    return s;
  }
  s.click_width = click.width;
  s.click_height = click.height;
  if (s.picture_width == click.width && s.picture_height == click.height) {
    s.state = State::agree;
    return s;
  }
  const double r_pic = static_cast<double>(s.picture_width) / s.picture_height;
  const double r_click = static_cast<double>(click.width) / click.height;
  if (std::abs(r_pic - r_click) / r_click > 0.02 + 1e-12) {
    s.state = State::different_shapes;
    return s;
  }
  s.factor_x = static_cast<double>(s.picture_width) / click.width;
  s.factor_y = static_cast<double>(s.picture_height) / click.height;
  const auto picture = read_picture(path);
  std::string failure;
  if (!picture) {
    failure = "could not read it back: " + picture.error().message;
  } else {
    const auto png = encode_png(resize_lanczos3(*picture, click.width, click.height));
    if (!png || !write_private_file(path, *png)) failure = "could not save the scaled picture: write failed";
  }
  if (!failure.empty()) {
    s.state = State::unmeasured;
    s.reason = "it is in a different space and " + failure;
    return s;
  }
  s.state = State::scaled;
  return s;
}

Result<ScreenFrame> capture_screen_frame(DesktopControl& desktop, uint32_t max_width, uint32_t quality) {
  max_width = std::clamp<uint32_t>(max_width, 240, 2560);
  quality = std::clamp<uint32_t>(quality, 30, 95);
  const fs::path raw = private_picture_path(desktop, "sivo-frame-raw");
  const auto captured = capture_desktop_screenshot(desktop, raw);
  if (!captured) return fail(captured.error().message);
  ScreenFrame frame;
  const auto bytes = read_file_or_reason(raw);
  std::error_code ec;
  fs::remove(raw, ec);
  if (!bytes) return fail("could not read the captured frame: " + bytes.error());
  auto picture = decode_picture(*bytes);
  std::optional<std::string> jpeg;
  if (picture) {
    if (picture->width > max_width) {
      const uint32_t h = std::max<uint32_t>(
          1, static_cast<uint32_t>(uint64_t{picture->height} * max_width / picture->width));
      *picture = resize_triangle(*picture, max_width, h);
    }
    if (auto encoded = encode_jpeg(*picture, static_cast<int>(quality))) {
      jpeg = std::move(*encoded);
      frame.width = picture->width;
      frame.height = picture->height;
    }
  }
  if (!jpeg) {
    // Not decodable: the captured bytes as they are, with the header's size when it has one.
    const auto dims = picture_dimensions(*bytes);
    frame.width = dims ? dims->first : 0;
    frame.height = dims ? dims->second : 0;
    jpeg = *bytes;
  }
  frame.base64 = base64_encode(*jpeg);
  return frame;
}

}  // namespace sivo::desktop
