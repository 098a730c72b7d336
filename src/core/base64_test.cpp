// Base64 of the test vectors of RFC 4648 and of bytes outside ASCII.
#include "core/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace sivo {
namespace {

TEST(Base64Encode, MatchesTheStandardVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [bytes, encoded] : cases) EXPECT_EQ(base64_encode(bytes), encoded) << encoded;
}

TEST(Base64Decode, ReadsWhatTheEncoderWrites) {
  for (const std::string& bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                                   std::string("foobar"), std::string("\xff\xfe\x00", 3)}) {
    const auto decoded = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(Base64Decode, RefusesTextThatIsNotPaddedStandardBase64) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Zg", "base64 length 2 is not a multiple of 4"},
      {"Zm9v-A==", "invalid base64 character at offset 4"},
      {"Zm9v YmFy", "base64 length 9 is not a multiple of 4"},
      {"Zg==Zm9v", "base64 padding at offset 2 is misplaced"},
      {"Z===", "base64 padding at offset 1 is misplaced"},
      {"Zh==", "base64 padding at offset 2 leaves stray bits"},
  };
  for (const auto& [text, message] : cases) {
    const auto decoded = base64_decode(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(decoded.error().message, message) << text;
  }
}

}  // namespace
}  // namespace sivo
