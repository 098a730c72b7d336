#include "operator/shell/win_paths.h"

#include <gtest/gtest.h>

#include "operator/testing/case_rows.h"

namespace sivo::operator_ {
namespace {

TEST(WinPaths, RewritesDrivePathsForBash) {
  const auto program_files = [](const std::string& p) { return p == "C:\\Program Files"; };
  const auto nothing = [](const std::string&) { return false; };
  struct Case {
    const char* in;
    const char* out;
    bool program_files_exists;
  };
  const Case cases[] = {
      {"ls /tmp", "ls /tmp", false},
      {"echo a:b", "echo a:b", false},
      {"type C:\\Users\\ann\\a.txt", "type 'C:\\Users\\ann\\a.txt'", false},
      {"ls C:\\Users\\*.txt", "ls C:/Users/*.txt", false},
      {"cat C:/x/y", "cat C:/x/y", false},
      {"dir C:\\Program Files\\App", "dir 'C:\\Program Files\\App'", true},
      {"dir C:\\Program Files\\App", "dir 'C:\\Program' Files\\App", false},
      {"cat C:\\it's\\x", "cat 'C:\\it'\\''s\\x'", false},
      {"bash -lc 'cat C:\\x\\y.txt'", "bash -lc 'cat C:/x/y.txt'", false},
      {"echo 'C:\\x'", "echo 'C:\\x'", false},
      {"x=C:\\a\\b", "x='C:\\a\\b'", false},
  };
  for (const auto& c : cases) {
    if (c.program_files_exists) {
      EXPECT_EQ(rewrite_windows_paths(c.in, program_files), c.out) << c.in;
    } else {
      EXPECT_EQ(rewrite_windows_paths(c.in, nothing), c.out) << c.in;
    }
  }
}

TEST(WinPaths, NormalisesPromptHabits) {
  const testing::Row<const char*, const char*> cases[] = {
      {"dir C:\\Users\\a && del x.txt", "ls C:/Users/a && rm x.txt"},
      {"MKDIR -p out", "mkdir -p out"},
      {"md build", "mkdir -p build"},
      {"cat /mnt/d/data/x.csv", "cat D:/data/x.csv"},
      {"cat /mnt/c", "cat /mnt/c"},
      {"cmd /c dir", "cmd /c dir"},
      {"pwsh -c Get-ChildItem", "pwsh -c Get-ChildItem"},
      {"ab:\\x", "ab:\\x"},
      {"type \"C:\\Program Files\\x\"", "cat \"C:/Program Files\\x\""},
      {"echo a; dir", "echo a; dir"},
      {"get-item x", "powershell -NoProfile -NonInteractive -EncodedCommand ZwBlAHQALQBpAHQAZQBtACAAeAA="},
      // Two-, three- and four-byte characters: the last as a surrogate pair.
      {"get-item \u00e9\u20ac\U0001F600",
       "powershell -NoProfile -NonInteractive -EncodedCommand ZwBlAHQALQBpAHQAZQBtACAA6QCsID3YAN4="},
  };
  testing::expect_rows(cases, [](const char* in) { return normalize_windows_command(in); });
}

}  // namespace
}  // namespace sivo::operator_
