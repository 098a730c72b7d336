// A picture made ready for the vision lane: its file size and pixel count are checked before it is
// decoded (PNG, JPEG, GIF, BMP and the other formats of the stb reader, and WebP), and a picture
// whose longer side is over 1024 pixels is scaled to fit 1024 × 1024 and written again as PNG.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sivo::chat {

inline constexpr size_t kPictureMaxBytes = 25u * 1024 * 1024;
inline constexpr uint64_t kPictureMaxPixels = 40'000'000;
inline constexpr uint32_t kPictureMaxSide = 16384;
inline constexpr uint32_t kVisionSide = 1024;

struct PictureSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

struct FittedPicture {
  std::string bytes;    // the PNG of the scaled picture, or the bytes as they were read
  bool reduced = false;  // scaled down before it is read
  std::optional<PictureSize> size;  // the size that is sent, when the picture could be read
};

// The dimensions a picture's header names, without decoding it; none for an unknown format.
std::optional<PictureSize> picture_size(std::string_view bytes);

// The size that fits `size` into 1024 × 1024 (each side rounded, at least 1); the size itself when
// its longer side is 1024 or less.
PictureSize fitted_size(PictureSize size);

// The picture to send: scaled and re-encoded when it is larger than 1024 on a side, as read when it
// is smaller or cannot be decoded; none when it is over the byte or pixel limits (a picture that
// large is not decoded at all).
std::optional<FittedPicture> fit_picture(std::string bytes);

}  // namespace sivo::chat
