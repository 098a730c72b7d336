// A picture the vision tests and benchmarks can name the content of: a red disc on white.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>

namespace sivo::e2e {

inline void png_put_u32(std::string& out, uint32_t v) {
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>((v >> shift) & 0xff);
}

// A PNG of a red disc filling most of a white square of `size` pixels.
inline std::string red_disc_png(int size) {
  std::string rows;
  const double centre = (size - 1) / 2.0, radius = size * 0.38;
  for (int y = 0; y < size; ++y) {
    rows += '\0';  // no filter
    for (int x = 0; x < size; ++x) {
      const bool inside = (x - centre) * (x - centre) + (y - centre) * (y - centre) <= radius * radius;
      rows += inside ? std::string{'\xdc', '\x14', '\x1e'} : std::string(3, '\xff');
    }
  }
  uLongf packed_size = compressBound(rows.size());
  std::string packed(packed_size, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                     reinterpret_cast<const Bytef*>(rows.data()), rows.size()),
            Z_OK);
  packed.resize(packed_size);
  auto chunk = [](const std::string& kind, const std::string& data) {
    std::string out;
    png_put_u32(out, static_cast<uint32_t>(data.size()));
    const std::string body = kind + data;
    out += body;
    png_put_u32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
    return out;
  };
  std::string header;
  png_put_u32(header, static_cast<uint32_t>(size));
  png_put_u32(header, static_cast<uint32_t>(size));
  header += std::string{'\x08', '\x02', '\0', '\0', '\0'};  // 8-bit RGB
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", packed) +
         chunk("IEND", "");
}

}  // namespace sivo::e2e
