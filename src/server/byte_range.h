// The `Range` header of a request for one file: no range, one range, or a request that cannot be
// served. Shared by the static files and the release downloads.
#pragma once

#include <cstdint>
#include <string_view>

namespace sivo::server {

enum class RangeKind { none, one, unsatisfiable };

struct ByteRange {
  RangeKind kind = RangeKind::none;
  uint64_t first = 0;  // the first byte, counted from 0
  uint64_t last = 0;   // the last byte, inclusive

  uint64_t length() const { return kind == RangeKind::one ? last - first + 1 : 0; }
};

// Reads a `Range` value against a file of `size` bytes. A value not beginning "bytes=" (after
// trimming) asks for no range. Several ranges, an empty file, a start at or past the end, an end
// before the start, a suffix of 0 bytes or a number that does not parse cannot be served. An end
// past the file stops at its last byte; a suffix longer than the file takes all of it.
ByteRange parse_byte_range(std::string_view value, uint64_t size);

}  // namespace sivo::server
