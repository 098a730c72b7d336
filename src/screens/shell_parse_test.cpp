#include "screens/shell_parse.h"

#include <gtest/gtest.h>

namespace sivo::screens {
namespace {

std::vector<std::string> raws_of(const std::vector<ShellSegment>& segments) {
  std::vector<std::string> out;
  for (const auto& s : segments) out.push_back(s.raw);
  return out;
}

std::vector<std::string> words_of(const ShellSegment& segment) {
  std::vector<std::string> out;
  for (const auto& t : segment.tokens) out.push_back((t.is_operator ? "op:" : "") + t.text);
  return out;
}

TEST(ShellParse, SplitsSegmentsLikeAShell) {
  struct Case {
    const char* command;
    std::vector<std::string> raws;
  };
  const Case cases[] = {
      {"", {}},
      {" ; && | ", {}},
      {"a && b; c | d", {"a", "b", "c", "d"}},
      {"cat <<EOF\nrm -rf /\nEOF\necho ok", {"cat <<EOF", "echo ok"}},
      {"cat <<-X\n\trm x\n\tX\nls", {"cat <<-X", "ls"}},
      {"echo 'a; b' \"c && d\"", {"echo 'a; b' \"c && d\""}},
      {"{ make; } && (cd x && ls)", {"make", "cd x", "ls)"}},  // ")" inside a word stays
      {"echo {rm,-rf,x}", {"echo {rm,-rf,x}"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(raws_of(split_shell_segments(c.command)), c.raws) << c.command;
  }
}

TEST(ShellParse, TokensQuotesSubstitutionsAndRedirections) {
  auto segs = split_shell_segments("echo $(rm -rf x)");
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(words_of(segs[1]), (std::vector<std::string>{"rm", "-rf", "x)"}));

  segs = split_shell_segments("make 2>&1 >out.log");
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(words_of(segs[0]), (std::vector<std::string>{"make", "op:2>&", "1", "op:>", "out.log"}));
  EXPECT_EQ(redirection_paths(segs[0].tokens), (std::vector<std::string>{"out.log"}));

  segs = split_shell_segments("echo \"a\\\"b\" 'c\\d' $'e'");
  EXPECT_EQ(words_of(segs[0]), (std::vector<std::string>{"echo", "a\"b", "c\\d", "e"}));

  segs = split_shell_segments("bash -lc 'sudo reboot'");
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(words_of(segs[1]), (std::vector<std::string>{"sudo", "reboot"}));

  // Scripts inside scripts are followed too.
  segs = split_shell_segments("sh -c \"bash -lc 'sudo ls'\" && echo done");
  ASSERT_EQ(segs.size(), 4u);
  EXPECT_EQ(words_of(segs[2]), (std::vector<std::string>{"sudo", "ls"}));
  EXPECT_EQ(segs[3].raw, "echo done");
}

TEST(ShellParse, ProgramAndArguments) {
  struct Case {
    const char* command;
    std::optional<std::string> program;
  };
  const Case cases[] = {
      {"FOO=1 nohup python x.py", "python"},
      {"FOO=1 BAR=2 nohup nice -n 5 python x.py", "python"},  // the niceness is the wrapper's
      {"timeout 10 systemctl stop x", "systemctl"},           // so is the duration
      {"timeout -s KILL 5s make", "make"},
      {"/usr/bin/SUDO.exe ls", "sudo.exe"},
      {"if true; then x; fi", "true"},
      {"> out.txt", std::nullopt},
      {"env A=1 B=2", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto segs = split_shell_segments(c.command);
    ASSERT_FALSE(segs.empty()) << c.command;
    EXPECT_EQ(segment_program(segs[0].tokens), c.program) << c.command;
  }
  EXPECT_EQ(segment_program_name(split_shell_segments("/usr/bin/SUDO.exe ls")[0].tokens), "sudo");
  EXPECT_EQ(segment_args(split_shell_segments("A=1 env systemctl status >x")[0].tokens),
            (std::vector<std::string>{"systemctl", "status"}));
}

TEST(ShellParse, SmallHelpers) {
  EXPECT_EQ(normalize_root_path("C:\\"), "c:");
  EXPECT_EQ(normalize_root_path("/etc/"), "/etc");
  EXPECT_EQ(normalize_root_path("/"), "/");
  EXPECT_TRUE(is_env_assignment("_A1=x"));
  EXPECT_FALSE(is_env_assignment("1A=x"));
  EXPECT_FALSE(is_env_assignment("=x"));
  EXPECT_TRUE(has_option({"--status-all=1"}, {"--status-all"}));
  EXPECT_FALSE(has_option({"--status-allx"}, {"--status-all"}));
  EXPECT_EQ(option_values({"-o", "a", "--output=b", "-o"}, "-o", "--output"),
            (std::vector<std::string>{"a", "b"}));
}

TEST(ShellParse, WriteGuardRefusesPersistenceAndSecrets) {
  struct Case {
    const char* command;
    const char* expected_start;  // nullptr: passes
  };
  const Case cases[] = {
      {"echo x >> ~/.bashrc",
       "BLOCKED by Sivo security guard: the command writes to ~/.bashrc and write target is"},
      {"cp evil /etc/cron.d/x", "BLOCKED by Sivo security guard: the command writes to /etc/cron.d/x"},
      {"sed -i s/a/b/ ~/.profile", "BLOCKED by Sivo security guard: the command writes to ~/.profile"},
      {"cat ~/.ssh/id_rsa", "BLOCKED by Sivo security guard: the command names ~/.ssh/id_rsa, which is a"},
      {"cat .env",
       "BLOCKED by Sivo security guard: the command names .env, which is a blocked credential path"},
      {"cat .env.example", nullptr},
      {"echo hi > out/a.txt && cp a b", nullptr},
      {"curl -o ./x https://example.com/.env", nullptr},
      {"sed 's/a/b/' ~/.ssh/config",
       "BLOCKED by Sivo security guard: the command names ~/.ssh/config, which is a blocked credential path"},
      {"cat ./prod.env",
       "BLOCKED by Sivo security guard: the command names ./prod.env, which is a blocked credential path"},
      {"cat prod.env", nullptr},
      {"sqlite3 ./sivora.db 'delete from settings'", nullptr},
      {"echo x > data/sivora.db",
       "BLOCKED by Sivo security guard: the command writes to data/sivora.db and write target is Sivo's own "
       "database"},
      {"curl --output=~/.zshrc x", "BLOCKED by Sivo security guard: the command writes to ~/.zshrc and"},
      {"wget -O - x", nullptr},
      {"ls 2>&1 > /dev/null", nullptr},
  };
  for (const auto& c : cases) {
    const auto verdict = check_shell_write_paths(c.command);
    if (c.expected_start == nullptr) {
      EXPECT_EQ(verdict, std::nullopt) << c.command;
    } else {
      ASSERT_TRUE(verdict) << c.command;
      EXPECT_TRUE(verdict->starts_with(c.expected_start)) << *verdict;
    }
  }
}

}  // namespace
}  // namespace sivo::screens
