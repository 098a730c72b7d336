// The workspace local policy on real files: the role folder's name, the durable-line test, the
// built-in identity when nothing is written, every section in its order, the user profile's move
// from the older per-role place, and the profile file kept private.
#include "operator/model/local_policy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "core/testing/temp_dir.h"
#include "core/whole_file.h"
#include "operator/testing/case_rows.h"
#include "operator/testing/put_file.h"

namespace sivo::operator_ {
namespace {

using sivo::operator_::testing::put_file;

namespace fs = std::filesystem;

TEST(LocalPolicyRoleFolder, KeepsOnlySafeCharacters) {
  const struct {
    std::string role, folder;
  } cases[] = {
      {"sivo", "sivo"}, {"../x y", "xy"},         {"...///", "agent"},
      {"", "agent"},    {"Co_der-2", "Co_der-2"}, {std::string(100, 'a'), std::string(80, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(policy_role_folder_name(c.role), c.folder) << c.role;
}

TEST(LocalPolicyDurableLine, RefusesSecretsMomentsAndOddLengths) {
  const testing::Row<std::string, bool> cases[] = {
      {"Prefers short answers", true},
      {"abcd", false},  // 4 characters: too short
      {"abcde", true},
      {std::string(240, 'x'), true},
      {std::string(241, 'x'), false},
      {"My Password is hunter2", false},
      {"their SSN ends in 12", false},
      {"is tired right now", false},
      {"feels great today", false},
      {"Works on today-ish tasks", false},  // " today" as a plain substring
      {"Works on holiday plans", true},
  };
  testing::expect_rows(cases, [](const std::string& line) { return is_durable_line(line); });
}

TEST(LocalPolicyClip, LinesAndCharacters) {
  EXPECT_EQ(clip_lines("  a  \n\n b\n c\n", 2, 100), "  a\n b");
  EXPECT_EQ(clip_lines("abcdef", 5, 3), "abc");
  EXPECT_EQ(clip_excerpt_lines("  one  \n\n two "), "one\ntwo");
  EXPECT_EQ(sanitize_user_profile_text("Likes tea and cake\nabc\npassword: x y z\n  Lives in Oslo  "),
            "Likes tea and cake\nLives in Oslo");
}

TEST(LocalPolicyClip, AnExcerptKeepsItsFirstEightyLinesAndTwelveThousandCharacters) {
  EXPECT_EQ(clip_excerpt_lines("  a  \n\n\t b\n   \nc"), "a\nb\nc");
  std::string many;
  for (int i = 1; i <= 200; ++i) many += "line " + std::to_string(i) + "\n";
  const std::string clipped = clip_excerpt_lines(many);
  EXPECT_EQ(std::count(clipped.begin(), clipped.end(), '\n'), 79);
  EXPECT_TRUE(clipped.ends_with("line 80"));
  std::string wide;
  for (int i = 0; i < 40; ++i) wide += std::string(500, 'x') + "\n";
  EXPECT_EQ(clip_excerpt_lines(wide).size(), 12000u);
}

TEST(LocalPolicyLoad, NothingWrittenGivesTheBuiltInIdentityOnly) {
  sivo::testing::TempDir dir;
  std::mutex lock;
  const WorkspaceLocalPolicy policy = load_workspace_local_policy(lock, "planner", dir.path());
  EXPECT_EQ(policy.soul, builtin_role_prompt("planner"));
  EXPECT_TRUE(policy.style.empty() && policy.persona.empty() && policy.user.empty() && policy.local.empty());
  EXPECT_EQ(format_local_policy_block(policy), "[Identity]\n" + builtin_role_prompt("planner"));
  EXPECT_EQ(builtin_role_prompt("Sivo"),
            "You are the Sivo agent. Complete your assigned tasks efficiently and report results clearly.");
  EXPECT_TRUE(builtin_role_prompt("sivo").starts_with("You are Sivo, a personal AI assistant."));
}

TEST(LocalPolicyLoad, EverySectionInOrderFromItsFile) {
  sivo::testing::TempDir dir;
  const fs::path root = dir.path();
  put_file(root / "agents/sivo/SOUL.md", "You are a calm helper.");
  put_file(root / "agents/sivo/STYLE.md", "Short sentences.");
  put_file(root / "agents/sivo/PERSONA.md", "Warm and direct\napi key: nope\n");
  put_file(root / "USER.md", "Name is Ada\n");
  put_file(root / "AGENTS.local.md", "Never touch prod.\n\n");
  put_file(root / "SIVO.local.md", "   \n");
  put_file(root / "agents/sivo/LOCAL.md", "Answer in English.");
  std::mutex lock;
  const std::string block = format_local_policy_block(load_workspace_local_policy(lock, "sivo", root));
  EXPECT_EQ(
      block,
      "[Identity]\nYou are a calm helper.\n\n[Style]\nShort sentences.\n\n[Evolving Persona]\nWarm and "
      "direct\n\n[User Context]\nName is Ada\n\n[Local Policy]\n## AGENTS.local.md\nNever touch prod.\n## "
      "agents/sivo/LOCAL.md\nAnswer in English.");
}

// A file that is not valid UTF-8 counts as absent: the identity is the built-in one, and the
// profile is read from the older per-role place.
TEST(LocalPolicyLoad, AFileThatIsNotUtf8CountsAsAbsent) {
  sivo::testing::TempDir dir;
  const fs::path root = dir.path();
  put_file(root / "agents/coder/SOUL.md", "You are \xff\xfe a broken helper.");
  put_file(root / "agents/coder/STYLE.md", "Terse \xc3 replies.");
  put_file(root / "USER.md", "Name is \xff Ada\n");
  put_file(root / "agents/coder/USER.md", "Works in Rust daily\n");
  std::mutex lock;
  const WorkspaceLocalPolicy policy = load_workspace_local_policy(lock, "coder", root);
  EXPECT_EQ(policy.soul, builtin_role_prompt("coder"));
  EXPECT_TRUE(policy.style.empty());
  EXPECT_EQ(policy.user, "Works in Rust daily");
  EXPECT_EQ(read_whole_file(root / "USER.md"), "Name is \xff Ada\n") << "the person's own file is not replaced";
}

TEST(LocalPolicyUserProfile, OlderPerRoleFileMovesToTheRootPrivately) {
  sivo::testing::TempDir dir;
  const fs::path root = dir.path();
  put_file(root / "agents/sivo/USER.md", "Has a dog called Rex\nok\n");
  std::mutex lock;
  EXPECT_EQ(load_workspace_local_policy(lock, "sivo", root).user, "Has a dog called Rex");
  EXPECT_EQ(read_whole_file(root / "USER.md").value_or(""), "Has a dog called Rex");
  struct stat st {};
  ASSERT_EQ(::stat((root / "USER.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(root / "USER.tmp"));

  // From now on the root file wins; a blank write removes it.
  put_file(root / "agents/sivo/USER.md", "Has a cat called Tom\n");
  EXPECT_EQ(load_workspace_local_policy(lock, "sivo", root).user, "Has a dog called Rex");
  EXPECT_TRUE(write_user_profile_file(root, "  \n"));
  EXPECT_FALSE(fs::exists(root / "USER.md"));
}

TEST(LocalPolicyUserProfile, AnExistingLooseFileIsMadePrivateOnWrite) {
  sivo::testing::TempDir dir;
  const fs::path root = dir.path();
  put_file(root / "USER.md", "old line here");
  ASSERT_EQ(::chmod((root / "USER.md").c_str(), 0644), 0);
  ASSERT_TRUE(write_user_profile_file(root, "New durable line"));
  struct stat st {};
  ASSERT_EQ(::stat((root / "USER.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_whole_file(root / "USER.md").value_or(""), "New durable line");
}

}  // namespace
}  // namespace sivo::operator_
