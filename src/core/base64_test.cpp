// Base64 of the test vectors of RFC 4648 and of bytes outside ASCII.
#include "core/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace sivo {
namespace {

TEST(Base64Encode, MatchesTheStandardVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [bytes, encoded] : cases) EXPECT_EQ(base64_encode(bytes), encoded) << encoded;
}

}  // namespace
}  // namespace sivo
