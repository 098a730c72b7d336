#include "chat/turn/chat_shell_command.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/env.h"
#include "core/process.h"

namespace sivo::chat {
namespace {

using Words = std::vector<std::string>;

TEST(ChatCommandScreen, RefusesEachKindInItsOrderAndSplitsTheRestIntoWords) {
  const struct {
    const char* command;
    std::optional<Words> words;  // none: refused
    const char* error;           // the refusal's start
  } cases[] = {
      {"ls -la", Words{"ls", "-la"}, ""},
      {"grep 'two words' notes.txt", Words{"grep", "two words", "notes.txt"}, ""},
      {"rm -rf /", std::nullopt, ""},  // the destructive screen's own reason
      {"ls | wc -l", std::nullopt, "shell metacharacters are not allowed"},
      {"cat notes.txt > copy.txt", std::nullopt, "shell metacharacters are not allowed"},
      {"echo $HOME", std::nullopt, "shell metacharacters are not allowed"},
      {"ls\nid", std::nullopt, "shell metacharacters are not allowed"},
      {"echo 'open", std::nullopt, "invalid command syntax"},
      {"   ", std::nullopt, "command is required"},
      {"bash -c id", std::nullopt, "command not allowed: bash"},
      {"/usr/bin/Python3 x.py", std::nullopt, "command not allowed: python3"},
      {"sh", std::nullopt, "command not allowed: sh"},
  };
  for (const auto& c : cases) {
    const auto screened = screen_chat_command(c.command);
    if (c.words) {
      ASSERT_TRUE(std::holds_alternative<Words>(screened))
          << c.command << ": " << std::get<std::string>(screened);
      EXPECT_EQ(std::get<Words>(screened), *c.words) << c.command;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<std::string>(screened)) << c.command;
    const std::string& error = std::get<std::string>(screened);
    EXPECT_FALSE(error.empty()) << c.command;
    EXPECT_TRUE(error.starts_with(c.error)) << c.command << ": " << error;
  }
}

TEST(ChatCommandScreen, OnlyABangWithSomethingAfterItIsACommandAndOnlyTheSwitchTurnsThemOn) {
  EXPECT_FALSE(is_chat_command("!"));
  EXPECT_FALSE(is_chat_command("ls !"));
  EXPECT_TRUE(is_chat_command("!ls"));
  const struct {
    std::optional<std::string> value;
    bool on;
  } switches[] = {{std::nullopt, false}, {"1", true},    {"true", true},
                  {"on", true},          {"yes", false}, {"0", false}};
  for (const auto& s : switches) {
    MapEnv env;
    if (s.value) env.set("SIVO_CHAT_COMMANDS", *s.value);
    EXPECT_EQ(chat_commands_enabled(env), s.on) << s.value.value_or("(unset)");
  }
}

TEST(ChatCommandResult, IsTheOutputThenTheErrorStreamOrTheTimeout) {
  ProcessOutcome plain;
  plain.out = "a\nb\n";
  EXPECT_EQ(chat_command_result(plain), "a\nb\n");
  ProcessOutcome both = plain;
  both.err = "warning";
  EXPECT_EQ(chat_command_result(both), "a\nb\n\nwarning");
  ProcessOutcome late = both;
  late.timed_out = true;
  EXPECT_EQ(chat_command_result(late), "Command refused: command timed out");
}

TEST(FileMentions, AreTheWordsAfterAnAtThatLookLikePaths) {
  const struct {
    const char* message;
    std::vector<std::string> mentions;
  } cases[] = {
      {"what does @notes.txt say", {"notes.txt"}},
      {"compare @a/b.md, @/tmp/c.txt) and @d.txt\tnow", {"a/b.md", "/tmp/c.txt", "d.txt"}},
      {"thanks @robin for that", {}},
      {"mail me at sam@example.org", {"example.org"}},
      {"@", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(file_mentions_of(c.message), c.mentions) << c.message;
  EXPECT_EQ(mention_path("/etc/hosts", "/srv/work"), "/etc/hosts");
  EXPECT_EQ(mention_path("notes/a.txt", "/srv/work"), "/srv/work/notes/a.txt");
}

TEST(FileMentions, NeverReadHiddenFoldersOrKeys) {
  const struct {
    const char* path;
    bool refused;
  } cases[] = {
      {"/home/u/.ssh/id_rsa", true},
      {"/home/u/.ssh/config", true},
      {"/srv/work/.env", true},
      {"/srv/work/.git/config", true},
      {"/srv/work/deploy/server.pem", true},
      {"/srv/work/keys/id_ed25519", true},
      {"/srv/work/notes.txt", false},
      {"/srv/work/./notes.txt", false},
      {"/srv/work/report.v2.md", false},
  };
  for (const auto& c : cases) EXPECT_EQ(refused_mention(c.path).has_value(), c.refused) << c.path;
}

}  // namespace
}  // namespace sivo::chat
