#include "operator/shell/written_paths.h"

#include <gtest/gtest.h>

#include "operator/testing/case_rows.h"

namespace sivo::operator_ {
namespace {

TEST(WrittenPaths, ReadsWrittenFilesFromTheCommand) {
  const testing::Row<const char*, std::vector<std::string>> cases[] = {
      {"echo hi > /tmp/a.txt && cp x.txt out/y.txt", {"/tmp/a.txt", "out/y.txt"}},
      {"sed -i 's/a/b/' src/main.rs README.md", {"README.md", "src/main.rs"}},
      {"sed 's/a/b/' src/main.rs", {}},
      {"sed --in-place=.bak 's/a/b/' notes.txt", {"notes.txt"}},
      {"sed --silent 's/a/b/p' notes.txt", {}},
      {"perl -pi -e 's/x/y/' a.txt", {"a.txt"}},
      {"perl -e 'print 1' a.txt", {}},
      {"dd if=/dev/zero of=disk.img bs=1M", {"disk.img"}},
      {"cmd > /dev/null 2>&1", {}},
      {"cat a | tee log.txt out.txt", {"log.txt"}},
      {"touch -t 202401011200 a.txt", {"a.txt"}},
      {"truncate -s 0 big.log", {"big.log"}},
      {"x -> y", {}},
      {"a => b", {}},
      {"echo x > out.txt", {}},
      {"echo x >> '/tmp/q q.txt'", {"/tmp/q q.txt"}},
  };
  testing::expect_rows(cases, [](const char* command) { return shell_command_write_paths(command); });
}

// Every redirection target, relative names included; the absolute-looking ones alone for the
// callers that resolve nothing.
TEST(WrittenPaths, RedirectTargetsKeepRelativeNames) {
  const testing::Row<const char*, std::vector<std::string>> cases[] = {
      {"zip -q - list.txt > a.zip", {"a.zip"}},
      {"echo x > out/b.txt 2>/dev/null && echo y >> /tmp/c.txt", {"out/b.txt", "/tmp/c.txt"}},
      {"cmd > /dev/null 2>&1", {}},
  };
  testing::expect_rows(cases, [](const char* command) { return redirect_targets(command); });
  EXPECT_EQ(redirect_write_paths("echo x > a.zip > /tmp/d.zip"), std::vector<std::string>{"/tmp/d.zip"});
}

TEST(WrittenPaths, WordClasses) {
  EXPECT_TRUE(is_separator_word("&&"));
  EXPECT_FALSE(is_separator_word("&&&"));
  EXPECT_TRUE(is_path_like_word("a.txt"));
  EXPECT_FALSE(is_path_like_word("-o.txt"));
  EXPECT_FALSE(is_path_like_word("word"));
  EXPECT_FALSE(is_real_write_path("2"));
  EXPECT_FALSE(is_real_write_path("x>/dev/null"));
  EXPECT_TRUE(is_real_write_path("a.txt"));
}

}  // namespace
}  // namespace sivo::operator_
