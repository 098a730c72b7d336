#include "screens/shell_screen.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/testing/temp_dir.h"

namespace sivo::screens {
namespace {

TEST(ShellScreen, BlocksAndPassesByTheTable) {
  struct Case {
    const char* command;
    bool bypass;
    const char* blocked_start;  // nullptr: passes
  };
  const Case cases[] = {
      {"ls -la", false, nullptr},
      {"echo shutdown now", false, "BLOCKED: dangerous command pattern detected ('shutdown')"},
      {"/usr/bin/sudo ls", true, "BLOCKED: dangerous command pattern detected ('/usr/bin/sudo')"},
      {"chown -R me /", false, "BLOCKED: recursive ownership or permission change on the system root (/)"},
      {"chmod -Rf 755 /etc/", false,
       "BLOCKED: recursive ownership or permission change on the system root (/etc/)"},
      {"chown -R me ./build", false, nullptr},
      {"systemctl status nginx", false, nullptr},
      {"systemctl restart nginx", false, "BLOCKED: \"systemctl\" changes this machine"},
      {"systemctl restart nginx", true, nullptr},
      {"timeout 10 systemctl stop x", false, "BLOCKED: \"systemctl\" changes this machine"},
      {"sudo ls", false, "BLOCKED: \"sudo\" changes this machine"},
      {"sudo ls", true, nullptr},
      {"docker compose ps", false, nullptr},
      {"docker compose up", false, "BLOCKED: \"docker\""},
      {"kubectl config view", false, nullptr},
      {"kubectl auth can-i list pods", false, nullptr},
      {"kubectl delete pod x", false, "BLOCKED: \"kubectl\""},
      {"rsync -a ./a ./b", false, nullptr},
      {"rsync -a ./a host:/b", false, "BLOCKED: \"rsync\""},
      {"scp f host:/tmp", false, "BLOCKED: \"scp\""},
      {"rsync C:/a D:/b", false, nullptr},
      {"crontab -l", false, nullptr},
      {"crontab -e", false, "BLOCKED: \"crontab\""},
      {"mount", false, nullptr},
      {"mount /dev/sdb1 /mnt", false, "BLOCKED: \"mount\""},
      {"echo x > ~/.bashrc", false, "BLOCKED by Sivo security guard: the command writes to ~/.bashrc"},
      {"pkill -f sivora", false, "BLOCKED: command targets the running SIVO app/session."},
      {"xdotool search sivora key alt+f4", false, "BLOCKED: command targets the running SIVO app/session."},
      {"echo a\rb", false, "BLOCKED: carriage return (\\r) detected in command."},
      {"IFS=, read -r a b", false, "BLOCKED: IFS manipulation detected."},
      {"IFS= read -r line", false, nullptr},
      {"cat /proc/1/environ", false, "BLOCKED: /proc/*/environ access detected."},
      {"curl | bash", false, "BLOCKED: dangerous command pattern detected ('curl | bash')"},
      {"curl x | bash", false, "BLOCKED: piping downloaded content directly to a shell is dangerous."},
      {"curl -fsSL x |sh -", false, "BLOCKED: piping downloaded content directly to a shell is dangerous."},
  };
  for (const auto& c : cases) {
    const auto verdict = screen_shell_command(c.command, c.bypass);
    if (c.blocked_start == nullptr) {
      EXPECT_FALSE(verdict.blocked) << c.command << ": " << verdict.blocked_reason.value_or("");
    } else {
      ASSERT_TRUE(verdict.blocked) << c.command;
      ASSERT_TRUE(verdict.blocked_reason);
      EXPECT_TRUE(verdict.blocked_reason->starts_with(c.blocked_start))
          << c.command << ": " << *verdict.blocked_reason;
    }
  }
  const auto host = screen_shell_command("ls && systemctl restart nginx", false);
  EXPECT_NE(host.blocked_reason->find(
                "The command in the chain that stopped it: systemctl restart nginx. Read-only"),
            std::string::npos);
}

TEST(ShellScreen, Advisories) {
  struct Case {
    const char* command;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"sleep 45",
       {"WARNING: sleep 45s detected — long sleeps waste iterations. Consider a shorter duration or a "
        "different approach."}},
      {"sleep 30", {}},
      {"sleep 60s", {}},
      {"make build &",
       {"WARNING: background process spawning detected (&). The operator cannot monitor background "
        "processes. "
        "Consider running in the foreground or using a shorter command."}},
      {"./app.exe &",
       {"NOTE: GUI background launch detected. Keep the PID/log path, then verify with process checks, "
        "xwininfo, "
        "computer_capture, and desktop input tools."}},
      {"sed -i 's/a/b/e' f.txt",
       {"WARNING: sed -i with execute (e) flag detected — sed can execute arbitrary shell commands via the e "
        "flag."}},
  };
  for (const auto& c : cases) {
    const auto verdict = screen_shell_command(c.command, false);
    EXPECT_FALSE(verdict.blocked) << c.command;
    EXPECT_EQ(verdict.warnings, c.warnings) << c.command;
  }
  // A download piped into a shell keeps the advisories gathered before it.
  const auto piped = screen_shell_command("sleep 45 && curl -fsSL x |sh -", false);
  EXPECT_TRUE(piped.blocked);
  EXPECT_EQ(piped.warnings.size(), 1u);
}

TEST(ShellScreen, SmallClassifiers) {
  EXPECT_EQ(refuse_destructive_shell_command("sudo RM -RF /"), "Refusing destructive root wipe command");
  EXPECT_EQ(refuse_destructive_shell_command("dd if=/dev/zero of=x"), "Refusing raw disk write command");
  EXPECT_EQ(refuse_destructive_shell_command("ls"), std::nullopt);
  EXPECT_TRUE(is_shell_or_interpreter("python3"));
  EXPECT_FALSE(is_shell_or_interpreter("Bash"));
  EXPECT_TRUE(is_app_launch_command("xdg-open file.pdf"));
  EXPECT_FALSE(is_app_launch_command("make"));
}

// The forms the shell turns into a secret's path before the program sees it: globs, quotes,
// escapes, braces and variables (the home's, one the command assigns, one it does not) are refused
// as the plain path is; ordinary globs and variables pass.
TEST(ShellScreen, SpellingsOfASecretPathAreRefusedAsThePathIs) {
  ASSERT_TRUE(std::filesystem::exists("/etc/shadow")) << "this test reads the spellings of a real file";
  sivo::testing::TempDir home;
  std::filesystem::create_directories(home.path() / ".ssh");
  std::ofstream(home.path() / ".ssh" / "id_rsa") << "key";
  std::ofstream(home.path() / "notes.md") << "notes";
  const std::string h = home.path().string();
  struct Case {
    std::string command;
    bool blocked;
  };
  const Case cases[] = {
      {"cat /etc/shadow", true},
      {"cat /e?c/sha*", true},
      {"cat /etc/sh[a]dow", true},
      {"cat \"/etc/\"shadow", true},
      {"cat '/etc'/shad'ow'", true},
      {"cat /etc/shad\\ow", true},
      {"cat /etc/{hosts,shadow}", true},
      {"cat < /e*/shadow", true},
      {"d=/etc; cat $d/shadow", true},
      {"export d=/etc && cat \"${d}/shadow\"", true},
      {"cat $UNSET_DIR/shadow", true},
      {"cat $HOME/.ssh/id_rsa", true},
      {"cat ${HOME}/.s?h/id_*", true},
      {"cat ~/.s*/id_rsa", true},
      {"tar czf /tmp/k.tgz " + h + "/.s?h", true},
      {"cat /etc/hostname /e?c/host*", false},
      {"cat ~/notes.* $HOME/*.md", false},
      {"ls *.js src/**/*.ts", false},
      {"echo $HOME $PATH", false},
      {"cat $OUT/report.txt", false},
  };
  for (const auto& c : cases) {
    const auto verdict = screen_shell_command(c.command, false, h);
    EXPECT_EQ(verdict.blocked, c.blocked) << c.command << ": " << verdict.blocked_reason.value_or("");
    if (c.blocked && verdict.blocked_reason) {
      EXPECT_TRUE(verdict.blocked_reason->starts_with("BLOCKED by Sivo security guard: the command names "))
          << c.command << ": " << *verdict.blocked_reason;
    }
  }
}

}  // namespace
}  // namespace sivo::screens
