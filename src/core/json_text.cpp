#include "core/json_text.h"

#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/json.h"

namespace sivo {
namespace {

// Printable ASCII other than the quote and the backslash is written as it stands; anything else
// (control characters, UTF-8 sequences, invalid bytes) goes through the one serialiser.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// The high bit of each byte of `w` that is zero (and possibly of bytes above one that is): enough
// to tell whether there is any.
constexpr uint64_t zero_bytes(uint64_t w) { return (w - kOnes) & ~w & kHighs; }

// Eight bytes at a time: a byte below 0x20 or from 0x7F up, a quote or a backslash sets a high bit.
// A report writes some hundred keys and values; this is most of the cost of writing them.
bool plain_ascii(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    const uint64_t special = ((w - kOnes * 0x20) & ~w) | w | zero_bytes(w ^ (kOnes * 0x7F)) |
                             zero_bytes(w ^ (kOnes * '"')) | zero_bytes(w ^ (kOnes * '\\'));
    if (special & kHighs) return false;
  }
  for (; i < s.size(); ++i) {
    const auto u = static_cast<unsigned char>(s[i]);
    if (u < 0x20 || u >= 0x7F || u == '"' || u == '\\') return false;
  }
  return true;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  if (plain_ascii(s)) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  out += dump_json(nlohmann::json(std::string(s)));
}

}  // namespace sivo
