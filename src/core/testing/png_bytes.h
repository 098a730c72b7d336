// Test helper: real PNG bytes of one shade, written in memory by stb (the test target links stb).
#pragma once

#include <stb/stb_image_write.h>

#include <string>
#include <vector>

namespace sivo::testing {

// An 8-bit RGB PNG of width x height pixels, every channel `shade`.
inline std::string one_shade_png(int width, int height, unsigned char shade = 128) {
  std::vector<unsigned char> pixels(static_cast<size_t>(width) * static_cast<size_t>(height) * 3, shade);
  std::string png;
  stbi_write_png_to_func(
      [](void* context, void* data, int size) {
        static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
      },
      &png, width, height, 3, pixels.data(), width * 3);
  return png;
}

}  // namespace sivo::testing
