// Command texts from outside and the PowerShell runner, with stand-in PowerShell programs on PATH
// that report the arguments they were given.
#include "core/shell_command.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"

namespace sivo {
namespace {

namespace fs = std::filesystem;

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

void write_powershell_standin(const fs::path& path, const std::string& name) {
  std::ofstream script(path);
  script << "#!/bin/sh\necho \"" << name << "\"\nfor a in \"$@\"; do echo \"[$a]\"; done\necho oops >&2\nexit 3\n";
  fs::permissions(path, fs::perms::owner_all);
}

TEST(PowerShellScript, PwshIsPreferredThenPowershellElseTheLaunchError) {
  testing::TempDir dir;
  const fs::path both = dir.path() / "both";
  const fs::path old = dir.path() / "old";
  fs::create_directories(both);
  fs::create_directories(old);
  write_powershell_standin(both / "pwsh", "pwsh");
  write_powershell_standin(both / "powershell", "powershell");
  write_powershell_standin(old / "powershell", "powershell");

  const std::string script = "Get-Process |\n  Select-Object Name";
  const Result<ProcessOutcome> modern = run_powershell_script(script, MapEnv{{"PATH", both.string()}});
  ASSERT_TRUE(modern.has_value()) << modern.error().message;
  EXPECT_EQ(modern->exit_code, 3);
  EXPECT_EQ(modern->out, "pwsh\n[-NoProfile]\n[-NonInteractive]\n[-Command]\n[" + script + "]\n");
  EXPECT_EQ(modern->err, "oops\n");

  const Result<ProcessOutcome> windows = run_powershell_script("Get-Date", MapEnv{{"PATH", old.string()}});
  ASSERT_TRUE(windows.has_value()) << windows.error().message;
  EXPECT_TRUE(windows->out.starts_with("powershell\n")) << windows->out;

  const Result<ProcessOutcome> none = run_powershell_script("Get-Date", MapEnv{{"PATH", dir.path().string()}});
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().message.find("powershell"), std::string::npos) << none.error().message;
}

}  // namespace
}  // namespace sivo
