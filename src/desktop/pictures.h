// Pictures of the desktop: the header size, decoding to RGB, the Lanczos-3 resize that puts a
// screenshot into click units, the triangle resize of the small frames, PNG and JPEG writes, the
// mean grey level of the blank check, and pasting window pictures onto a canvas.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace sivo::desktop {

struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgb;  // width * height * 3 bytes, rows top to bottom
};

// The width and height from the header of the picture in `bytes` (format guessed from the content).
std::optional<std::pair<uint32_t, uint32_t>> picture_dimensions(std::string_view bytes);
std::optional<std::pair<uint32_t, uint32_t>> image_dimensions(const std::filesystem::path& path);

Result<Picture> decode_picture(std::string_view bytes);
Result<Picture> read_picture(const std::filesystem::path& path);

// A black canvas of the given size.
Picture black_canvas(uint32_t width, uint32_t height);
// Copies `part` onto `canvas` with its top-left corner at (x, y); what falls outside is cut.
void paste_picture(Picture& canvas, const Picture& part, int64_t x, int64_t y);

// Lanczos resampling with 3 lobes, separable, to exactly `width` x `height`.
Picture resize_lanczos3(const Picture& in, uint32_t width, uint32_t height);
// Linear (triangle) resampling to exactly `width` x `height`.
Picture resize_triangle(const Picture& in, uint32_t width, uint32_t height);

// The mean grey level on a 0 to 1 scale (Rec. 601 luma).
double mean_grey(const Picture& picture);

Result<std::string> encode_png(const Picture& picture);
// Baseline JPEG at `quality` (1 to 100).
Result<std::string> encode_jpeg(const Picture& picture, int quality);

}  // namespace sivo::desktop
