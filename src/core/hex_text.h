// Bytes written as lower-case hexadecimal, two digits a byte (digests, keys shown as text).
#pragma once

#include <string>
#include <string_view>

namespace sivo {

inline std::string lower_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 15]);
  }
  return hex;
}

}  // namespace sivo
