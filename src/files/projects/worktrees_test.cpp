#include "files/projects/worktrees.h"

#include <gtest/gtest.h>

namespace sivo::files {
namespace {

TEST(Worktrees, NamesStayOneFolderInsideTheWorktreesFolder) {
  struct Case {
    std::string name;
    std::string expected;  // the name, or the refusal
  };
  const std::string chars = "worktree name may only use letters, numbers, dash, underscore, and dot";
  const Case cases[] = {
      {" feature-1 ", "feature-1"},
      {"a.b", "a.b"},
      {"a..b", "worktree name cannot contain traversal"},
      {".", "worktree name cannot contain traversal"},
      {"..", "worktree name cannot contain traversal"},
      {"x/../y", "worktree name cannot contain traversal"},
      {std::string(80, 'a'), std::string(80, 'a')},
      {std::string(81, 'a'), "worktree name is too long"},
      {"my branch", chars},
      {"x/y", chars},
      {"   ", "name is required"},
  };
  for (const Case& c : cases) {
    auto got = validate_worktree_name(c.name);
    EXPECT_EQ(got ? *got : got.error().message, c.expected) << c.name;
  }
}

TEST(Worktrees, BranchesAreOrdinaryNames) {
  const std::string unsafe = "branch name is not safe for automatic worktree creation";
  const std::string unsupported = "branch name contains unsupported characters";
  const std::pair<std::string, std::string> cases[] = {
      {"-x", unsafe},       {"a..b", unsafe},        {"a b", unsafe},      {"a@b", unsafe},
      {"a\\b", unsafe},     {"a\tb", unsafe},        {"a~b", unsupported}, {"a^b", unsupported},
      {"a:b", unsupported}, {"release/1.2_rc-3", ""},
      // White space beyond ASCII (an em space, an ideographic space) is as unsafe as a blank.
      {"a\u2003b", unsafe}, {"a\u3000b", unsafe}, {"caf\u00e9", unsupported}};
  for (const auto& [branch, refusal] : cases) {
    auto got = validate_worktree_branch(branch);
    EXPECT_EQ(got ? "" : got.error().message, refusal) << branch;
  }
}

TEST(Worktrees, ThePorcelainListBecomesEntries) {
  const auto items = parse_worktree_list(
      "worktree /r\nHEAD abc\nbranch refs/heads/main\n\nworktree /r/.sivo-worktrees/w1\nHEAD def\ndetached\n"
      "locked because\n\r\nworktree /r/.sivo-worktrees/w2\nHEAD 123\nbranch refs/heads/x\nlocked");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["name"], "r");
  EXPECT_EQ(items[0]["branch"], "main");
  EXPECT_EQ(items[1]["detached"], true);
  EXPECT_FALSE(items[1].contains("locked")) << "a lock with a reason is not the bare word";
  EXPECT_FALSE(items[1].contains("branch"));
  EXPECT_EQ(items[2]["locked"], true) << "the last entry without a blank line after it";
}

}  // namespace
}  // namespace sivo::files
