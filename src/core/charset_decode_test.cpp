#include "core/charset_decode.h"

#include <gtest/gtest.h>

namespace sivo {
namespace {

TEST(CharsetDecode, LabelsChooseTheDecoderAndAByteOrderMarkWins) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* label;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"latin-1 label", "Caf\xE9", "ISO-8859-1", "Caf\xC3\xA9"},
      {"windows-1252 extras", "\x80\x93", "latin1", "\xE2\x82\xAC\xE2\x80\x9C"},
      {"no label is utf-8", "Caf\xC3\xA9", "", "Caf\xC3\xA9"},
      {"unknown label is utf-8 with replacement", "Caf\xE9", "no-such-charset", "Caf\xEF\xBF\xBD"},
      {"utf-8 label replaces malformed bytes",
       "a\xFF"
       "b",
       " UTF-8 ",
       "a\xEF\xBF\xBD"
       "b"},
      {"utf-8 mark overrides latin-1 label",
       "\xEF\xBB\xBF"
       "Caf\xC3\xA9",
       "iso-8859-1", "Caf\xC3\xA9"},
      {"utf-16le mark", std::string("\xFF\xFEh\0i\0", 6), "iso-8859-1", "hi"},
      {"utf-16be label", std::string("\0h\0i", 4), "utf-16be", "hi"},
      {"utf-16le surrogate pair", std::string("\x3D\xD8\x00\xDE", 4), "utf-16le", "\xF0\x9F\x98\x80"},
      {"koi8-r through icu", "\xF0\xD2\xC9", "koi8-r", "\xD0\x9F\xD1\x80\xD0\xB8"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_charset_text(c.bytes, c.label), c.expected) << c.what;
}

TEST(CharsetDecode, CharsetParameterIsReadFromAContentType) {
  EXPECT_EQ(charset_parameter("text/plain; charset=ISO-8859-1"), "ISO-8859-1");
  EXPECT_EQ(charset_parameter("text/plain;format=flowed; Charset=\"utf-8\""), "utf-8");
  EXPECT_EQ(charset_parameter("text/plain"), "");
  EXPECT_EQ(charset_parameter(""), "");
}

}  // namespace
}  // namespace sivo
