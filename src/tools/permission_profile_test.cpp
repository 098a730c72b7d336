#include "tools/permission_profile.h"

#include <gtest/gtest.h>

#include "tools/tool_registry.h"

namespace sivo::tools {
namespace {

TEST(PermissionProfile, PatternTableMatchesFirstRule) {
  const std::vector<ToolRule> rules = {
      {"git_*", ToolVerdict::approval_needed},
      {"*_file", ToolVerdict::allow},
      {"bash", ToolVerdict::deny},
      {"*", ToolVerdict::allow_listed},
  };
  struct Case {
    const char* tool;
    ToolVerdict expected;
  } const cases[] = {
      {"git_log", ToolVerdict::approval_needed}, {"read_file", ToolVerdict::allow},
      {"bash", ToolVerdict::deny},              {"anything", ToolVerdict::allow_listed},
      {"git_file", ToolVerdict::approval_needed},
  };
  for (const auto& c : cases) EXPECT_EQ(match_path_pattern_table(rules, c.tool, false), c.expected) << c.tool;
  EXPECT_EQ(match_path_pattern_table({{"bash", ToolVerdict::allow}}, "sleep", false), ToolVerdict::deny);
  EXPECT_EQ(match_path_pattern_table({}, "bash", true), ToolVerdict::allow) << "bypass allows every name";
}

TEST(PermissionProfile, OperatorProfileRules) {
  const auto profile = all_operator_tool_names();
  EXPECT_EQ(profile.name, "operator");
  EXPECT_EQ(profile.rules.size(), 117u);
  const auto verdict = [&](const char* tool) { return match_path_pattern_table(profile.rules, tool, false); };
  EXPECT_EQ(verdict("mcp_call_tool"), ToolVerdict::approval_needed);
  EXPECT_EQ(verdict("send_email"), ToolVerdict::approval_needed);
  EXPECT_EQ(verdict("delete_file"), ToolVerdict::approval_needed);
  EXPECT_EQ(verdict("skill_view"), ToolVerdict::allow);
  EXPECT_EQ(verdict("skill_manage"), ToolVerdict::allow);
  EXPECT_EQ(verdict("no_such_tool"), ToolVerdict::deny);
  EXPECT_EQ(verdict("bash"), ToolVerdict::allow);
  // Every operator tool has a rule of its own.
  for (const auto name : operator_tool_names()) {
    EXPECT_NE(verdict(std::string(name).c_str()), ToolVerdict::deny) << name;
  }
}

TEST(PermissionProfile, RolesAndAlternatives) {
  EXPECT_EQ(role_tool_policy("researcher").name, "explorer");
  EXPECT_EQ(role_tool_policy("someone").name, "operator");
  EXPECT_TRUE(allowed_edit_alternatives("explorer", false).empty());
  const auto operator_edits = allowed_edit_alternatives("operator", false);
  ASSERT_EQ(operator_edits.size(), 8u);
  EXPECT_EQ(operator_edits.front(), "replace_lines");
  EXPECT_EQ(operator_edits.back(), "apply_patch");

  // The built-in roles, by exact name.
  struct RoleCase {
    const char* role;
    const char* policy;
    const char* tool;
    ToolVerdict expected;
  } const roles[] = {
      {"verifier", "tester", "bash", ToolVerdict::allow},        {"verifier", "tester", "write_file", ToolVerdict::deny},
      {"verification", "tester", "multi_edit", ToolVerdict::deny}, {"tester", "tester", "python", ToolVerdict::allow},
      {"coder", "coder", "bash", ToolVerdict::allow},             {"coder", "coder", "str_replace", ToolVerdict::deny},
      {"Coder", "operator", "str_replace", ToolVerdict::allow},   {"explorer", "explorer", "web_fetch", ToolVerdict::allow},
      {"explorer", "explorer", "bash", ToolVerdict::deny},
  };
  for (const auto& c : roles) {
    const auto policy = role_tool_policy(c.role);
    EXPECT_EQ(policy.name, c.policy) << c.role;
    EXPECT_EQ(match_path_pattern_table(policy.rules, c.tool, false), c.expected) << c.role << " " << c.tool;
    EXPECT_EQ(match_path_pattern_table(policy.rules, c.tool, true), ToolVerdict::allow) << "bypass: " << c.role;
  }
  EXPECT_EQ(allowed_edit_alternatives("coder", false),
            (std::vector<std::string>{"replace_lines", "insert_after_line", "delete_lines", "edit_file", "write_file"}));
  EXPECT_TRUE(allowed_edit_alternatives("tester", false).empty());
  EXPECT_EQ(coder_tool_policy().rules.back().pattern, "*");
  EXPECT_EQ(tester_tool_policy().rules.size(), 16u);
}

}  // namespace
}  // namespace sivo::tools
