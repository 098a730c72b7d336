// Role permission profiles for tool calls: ordered rules of a tool-name pattern and a verdict, the
// first matching rule deciding. The "operator" profile covers every operator tool; other roles
// take their own profile or the operator's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::tools {

enum class ToolVerdict : uint8_t { allow = 0, approval_needed = 1, deny = 2, allow_listed = 3 };

struct ToolRule {
  std::string pattern;
  ToolVerdict verdict;
};

struct PermissionProfile {
  std::string name;
  std::vector<ToolRule> rules;
};

// The verdict of the first rule whose pattern matches `tool`: "*" matches every name, a pattern
// ending in "*" a prefix, one beginning with "*" a suffix, any other the equal name. No match
// denies. With `bypass` (the node's permissions-bypass switch) every name is allowed.
ToolVerdict match_path_pattern_table(const std::vector<ToolRule>& rules, std::string_view tool, bool bypass);

// The "operator" role's profile: 112 rules ending in a deny-all.
PermissionProfile all_operator_tool_names();
// The built-in roles (names compared exactly): "coder" edits and runs; "tester", "verification"
// and "verifier" read and run but never write; "explorer" and "researcher" read only; every other
// role, "operator" included, is the operator.
PermissionProfile role_tool_policy(std::string_view role);
PermissionProfile coder_tool_policy();
PermissionProfile tester_tool_policy();
// The edit tools the role's profile allows, in a fixed order, for a blocked edit's hint.
std::vector<std::string> allowed_edit_alternatives(std::string_view role, bool bypass);

}  // namespace sivo::tools
