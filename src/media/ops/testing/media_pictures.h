// Test helper of the media tests: real PNG bytes of one shade, and a PNG whose header declares
// a size its (absent) pixels never back.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/testing/png_bytes.h"

namespace sivo::media::testing {

using sivo::testing::one_shade_png;

// The PNG signature and one IHDR chunk (8-bit RGB) declaring width x height, nothing after it.
inline std::string png_header_only(uint32_t width, uint32_t height) {
  auto be32 = [](std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
  };
  std::string chunk = "IHDR";
  be32(chunk, width);
  be32(chunk, height);
  chunk += std::string("\x08\x02\x00\x00\x00", 5);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  be32(png, 13);
  png += chunk;
  be32(png, static_cast<uint32_t>(
                crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(chunk.size()))));
  return png;
}

}  // namespace sivo::media::testing
