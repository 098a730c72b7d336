#include "core/hash.h"

#include <gtest/gtest.h>

namespace sivo::hash {
namespace {

struct Vector {
  std::string_view input;
  uint64_t value;
  std::string_view hex;
};

// The first six are from the FNV reference test suite; the UTF-8 ones were computed with an
// independent implementation ("é" also checks that a leading zero digit is kept).
const Vector kVectors[] = {
    {"", 0xcbf29ce484222325ULL, "cbf29ce484222325"},
    {"a", 0xaf63dc4c8601ec8cULL, "af63dc4c8601ec8c"},
    {"b", 0xaf63df4c8601f1a5ULL, "af63df4c8601f1a5"},
    {"foo", 0xdcb27518fed9d577ULL, "dcb27518fed9d577"},
    {"foobar", 0x85944171f73967e8ULL, "85944171f73967e8"},
    {std::string_view("\0", 1), 0xaf63bd4c8601b7dfULL, "af63bd4c8601b7df"},
    {"\xC3\xA9", 0x0ac21707b7181e01ULL, "0ac21707b7181e01"},
    {"\xE6\x97\xA5\xE6\x9C\xAC", 0x121d7e35a6d3ce91ULL, "121d7e35a6d3ce91"},
};

TEST(Fnv1a64, KnownVectors) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(fnv1a64(v.input), v.value) << "input='" << v.input << "'";
    EXPECT_EQ(fnv1a64_hex(v.input), v.hex) << "input='" << v.input << "'";
  }
}

}  // namespace
}  // namespace sivo::hash
