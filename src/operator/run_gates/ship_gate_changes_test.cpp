#include "operator/run_gates/ship_gate_changes.h"

#include <gtest/gtest.h>

#include "core/text.h"
#include "gitops/testing/git_fixture.h"

namespace sivo::operator_::run_gates {
namespace {

using gitops::testing::GitFixture;

TEST(ShipGateChanges, NewFilesCountAsChangesAndDiffAgainstEmpty) {
  GitFixture f(false);
  const std::string tracked = (f.repo / "src/d.py").string();
  const std::string fresh = (f.repo / "pkg/new_mod.py").string();
  f.write("src/d.py", "def d():\n    return helper_value\n");
  f.write("pkg/new_mod.py", "def made():\n    return 1\n");
  const uint64_t before = change_hash({tracked, fresh});
  // An edit to the new file alone changes the hash (git's diff of an untracked file is empty).
  f.write("pkg/new_mod.py", "def made():\n    return 2\n");
  const uint64_t after = change_hash({fresh, tracked});
  EXPECT_NE(before, after);
  EXPECT_EQ(after, change_hash({tracked, fresh})) << "the order of the list does not matter";

  const std::string text = cumulative_change_text({tracked, fresh});
  EXPECT_NE(text.find("+    return helper_value"), std::string::npos) << text;
  EXPECT_NE(text.find("--- /dev/null\n+++ b/new_mod.py\n@@ -0,0 +1,2 @@\n+def made():\n+    return 2\n"),
            std::string::npos)
      << text;

  EXPECT_EQ(added_line_identifiers(fresh), (std::set<std::string>{"def", "made", "return"}));
  const auto tracked_ids = added_line_identifiers(tracked);
  EXPECT_TRUE(tracked_ids.contains("helper_value"));
  EXPECT_FALSE(tracked_ids.contains("b")) << "the +++ header is not an added line";

  // A long change is cut at a character boundary.
  std::string long_text;
  for (int i = 0; i < 600; ++i) long_text += "é = 1\n";
  f.write("pkg/long.py", long_text);
  const std::string cut = cumulative_change_text({(f.repo / "pkg/long.py").string()});
  ASSERT_TRUE(cut.ends_with("\n… (diff truncated)"));
  const std::string head = cut.substr(0, cut.size() - std::string("\n… (diff truncated)").size());
  EXPECT_LE(head.size(), 1800u);
  EXPECT_TRUE(sivo::text::is_valid_utf8(head));

  // Outside a repository git speaks for nothing.
  sivo::testing::TempDir plain;
  gitops::testing::write_text(plain.path() / "x.py", "y = 1\n");
  EXPECT_EQ(file_change_diff((plain.path() / "x.py").string()), "");
}

TEST(ShipGateChanges, ChangesAlreadyCommittedAsStepsAreReadAgainstTheRunsBase) {
  GitFixture f(false);
  const std::string base = gitops::testing::run_real_git(f.repo, {"rev-parse", "HEAD"}).out.substr(0, 40);
  const std::string tracked = (f.repo / "a.txt").string();
  f.write("a.txt", "one\nstep_value\n");
  f.write("pkg/made.py", "made = 1\n");
  f.git({"add", "-A"});
  f.git({"-c", "user.email=o@x", "-c", "user.name=O", "commit", "-q", "-m", "step"});
  // Against the index there is nothing left to see; against the base the steps show.
  EXPECT_EQ(file_change_diff(tracked), "");
  EXPECT_NE(file_change_diff(tracked, base).find("+step_value"), std::string::npos);
  EXPECT_TRUE(added_line_identifiers(tracked, base).contains("step_value"));
  const std::string text = cumulative_change_text({tracked, (f.repo / "pkg/made.py").string()}, base);
  EXPECT_NE(text.find("+made = 1"), std::string::npos) << text;
}

}  // namespace
}  // namespace sivo::operator_::run_gates
