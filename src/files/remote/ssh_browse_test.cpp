#include "files/remote/ssh_browse.h"

#include <gtest/gtest.h>

#include <string>

namespace sivo::files {
namespace {

// A value handed to ssh or smbclient as one argument: never read as an option, never carrying a
// byte that a terminal or a log would act on. The empty text passes: an absent login stays absent.
TEST(SshBrowse, ASafeRemoteArgumentIsNeverAnOptionNorAControlCharacter) {
  struct Case {
    std::string text;
    bool safe;
  };
  const Case cases[] = {
      {"", true},
      {"nas.local", true},
      {"a-b_c.d", true},
      {"caf\xC3\xA9", true},       // é: a letter, not a C1 control
      {"\xC2\xA0x", true},         // U+00A0 is past the C1 range
      {"-oProxyCommand=x", false},
      {"-", false},
      {std::string("a\0b", 3), false},
      {"a\x01" "b", false},
      {"a\x1F", false},
      {"a\tb", false},
      {"a\x7F", false},
      {"a\xC2\x80", false},        // U+0080
      {"a\xC2\x9F" "b", false},    // U+009F
  };
  for (const Case& c : cases) EXPECT_EQ(is_safe_remote_arg(c.text), c.safe) << '"' << c.text << '"';
}

}  // namespace
}  // namespace sivo::files
