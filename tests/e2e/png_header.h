// The size a PNG file's header gives, for tests that check the pictures the node wrote.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace sivo::e2e {

// The width and height a PNG file's header gives; 0 x 0 for bytes that are not a PNG file.
inline std::pair<uint32_t, uint32_t> png_size(const std::string& bytes) {
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
  const auto at = [&](size_t i) {
    return (uint32_t(uint8_t(bytes[i])) << 24) | (uint32_t(uint8_t(bytes[i + 1])) << 16) |
           (uint32_t(uint8_t(bytes[i + 2])) << 8) | uint32_t(uint8_t(bytes[i + 3]));
  };
  return {at(16), at(20)};
}

}  // namespace sivo::e2e
