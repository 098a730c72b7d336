// FNV-1a 64-bit hashing.
#include "core/hash.h"

#include <fmt/format.h>

namespace sivo::hash {

uint64_t fnv1a64(std::string_view s) {
  uint64_t h = kFnv1a64OffsetBasis;
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= kFnv1a64Prime;
  }
  return h;
}

std::string fnv1a64_hex(std::string_view s) { return fmt::format("{:016x}", fnv1a64(s)); }

}  // namespace sivo::hash
