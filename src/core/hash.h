// FNV-1a 64-bit hashing: the short, stable hash that names derived keys and ids; and SipHash-1-3
// with both keys zero, the hash of lane safety keys, task ids and sync entry fingerprints. Both are
// stable across processes and machines (no seeding), so their values may be stored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sivo::hash {

inline constexpr uint64_t kFnv1a64OffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr uint64_t kFnv1a64Prime = 0x100000001b3ULL;

// FNV-1a 64 over the bytes of `s` (UTF-8 text is hashed as its bytes).
uint64_t fnv1a64(std::string_view s);
// The same hash written as 16 lower-case hexadecimal digits.
std::string fnv1a64_hex(std::string_view s);

// SipHash-1-3 with both 64-bit keys zero over the bytes as given.
uint64_t siphash13_zero_key(std::string_view bytes);

}  // namespace sivo::hash
