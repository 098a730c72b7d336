#include "chat/turn/picture_fit.h"

#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>
#include <stb/stb_image_write.h>
#include <webp/decode.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace sivo::chat {
namespace {

bool is_webp(std::string_view bytes) {
  return bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP";
}

const unsigned char* data_of(std::string_view bytes) { return reinterpret_cast<const unsigned char*>(bytes.data()); }

// RGBA pixels of a decoded picture, freed by the decoder that made them.
struct Pixels {
  unsigned char* data = nullptr;
  bool from_webp = false;
  Pixels() = default;
  Pixels(const Pixels&) = delete;
  Pixels& operator=(const Pixels&) = delete;
  ~Pixels() {
    if (data == nullptr) return;
    if (from_webp)
      WebPFree(data);
    else
      stbi_image_free(data);
  }
};

void append_bytes(void* context, void* data, int size) {
  if (size > 0) static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

}  // namespace

std::optional<PictureSize> picture_size(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
  int width = 0;
  int height = 0;
  if (is_webp(bytes)) {
    if (!WebPGetInfo(data_of(bytes), bytes.size(), &width, &height)) return std::nullopt;
  } else {
    int components = 0;
    if (!stbi_info_from_memory(data_of(bytes), static_cast<int>(bytes.size()), &width, &height, &components))
      return std::nullopt;
  }
  if (width <= 0 || height <= 0) return std::nullopt;
  return PictureSize{static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
}

PictureSize fitted_size(PictureSize size) {
  if (std::max(size.width, size.height) <= kVisionSide || size.width == 0 || size.height == 0) return size;
  const double factor = std::min(static_cast<double>(kVisionSide) / size.width,
                                 static_cast<double>(kVisionSide) / size.height);
  const auto side = [factor](uint32_t n) {
    return std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(static_cast<double>(n) * factor)));
  };
  return PictureSize{side(size.width), side(size.height)};
}

std::optional<FittedPicture> fit_picture(std::string bytes) {
  if (bytes.empty() || bytes.size() > kPictureMaxBytes) return std::nullopt;
  FittedPicture fitted;
  const std::optional<PictureSize> size = picture_size(bytes);
  if (size) {
    if (size->width > kPictureMaxSide || size->height > kPictureMaxSide ||
        static_cast<uint64_t>(size->width) * size->height > kPictureMaxPixels)
      return std::nullopt;
    fitted.size = size;
  }
  const bool too_large = size && std::max(size->width, size->height) > kVisionSide;
  if (!too_large) {
    fitted.bytes = std::move(bytes);
    return fitted;
  }

  Pixels pixels;
  int width = 0;
  int height = 0;
  if (is_webp(bytes)) {
    pixels.from_webp = true;
    pixels.data = WebPDecodeRGBA(data_of(bytes), bytes.size(), &width, &height);
  } else {
    int components = 0;
    pixels.data = stbi_load_from_memory(data_of(bytes), static_cast<int>(bytes.size()), &width, &height, &components, 4);
  }
  if (pixels.data == nullptr || width <= 0 || height <= 0) {
    // Not decodable here: the lane gets the picture as it was read.
    fitted.bytes = std::move(bytes);
    return fitted;
  }
  const PictureSize target = fitted_size({static_cast<uint32_t>(width), static_cast<uint32_t>(height)});
  std::vector<unsigned char> scaled(static_cast<size_t>(target.width) * target.height * 4);
  const int resized = stbir_resize_uint8(pixels.data, width, height, 0, scaled.data(), static_cast<int>(target.width),
                                         static_cast<int>(target.height), 0, 4);
  std::string png;
  if (resized == 0 || stbi_write_png_to_func(append_bytes, &png, static_cast<int>(target.width),
                                             static_cast<int>(target.height), 4, scaled.data(),
                                             static_cast<int>(target.width) * 4) == 0 ||
      png.empty()) {
    fitted.bytes = std::move(bytes);
    return fitted;
  }
  fitted.bytes = std::move(png);
  fitted.reduced = true;
  fitted.size = target;
  return fitted;
}

}  // namespace sivo::chat
