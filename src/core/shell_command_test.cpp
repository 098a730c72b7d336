// Command texts from outside.
#include "core/shell_command.h"

#include <gtest/gtest.h>

namespace sivo {
namespace {

TEST(ShellCommandText, MetacharactersAndControlCharactersAreRefused) {
  struct Case {
    std::string text;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"ls -la", false},       {"git status --short", false}, {"echo 'a b' \"c\"", false}, {"ls | more", true},
      {"ls; rm -rf x", true},  {"a && b", true},             {"cat < in", true},          {"echo > out", true},
      {"echo $HOME", true},    {"echo `id`", true},          {"ls\nrm x", true},          {"ls\r", true},
      {std::string("ls\0x", 4), true}, {"ls\tx", true},       {"ls\x7f", true},            {"", false},
      {"naïve café", false},
  };
  for (const Case& c : cases) EXPECT_EQ(has_shell_metacharacters(c.text), c.refused) << c.text;
  EXPECT_EQ(kShellMetacharactersRefusal, "shell metacharacters are not allowed");
}

}  // namespace
}  // namespace sivo
