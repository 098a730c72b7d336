#include "tools/permission_profile.h"

#include <array>
#include <initializer_list>

namespace sivo::tools {
namespace {

struct RuleRun {
  ToolVerdict verdict;
  std::vector<std::string_view> names;
};

// The operator rules in their order; the order matters only for the closing "*".
const std::vector<RuleRun>& operator_rule_runs() {
  static const std::vector<RuleRun> runs = {
      {ToolVerdict::allow,
       {"read_file", "list_files", "count_lines", "search_content", "understand_codebase", "web_search", "web_fetch",
        "watch_video", "learn_skill_from_video",
        "model_list", "model_search", "model_download", "model_switch", "provider_list", "provider_add",
        "provider_remove", "provider_test", "provider_models", "search_components", "internal_systems",
        "read_email_inbox", "calendar_get", "domain_status", "editor_status", "telegram_status", "whatsapp_status",
        "list_agents", "list_worktrees", "mcp_list_tools"}},
      {ToolVerdict::approval_needed, {"mcp_call_tool"}},
      {ToolVerdict::allow,
       {"generate_image", "generate_video", "browser_open", "browser_screenshot", "browser_inspect", "browser_read",
        "browser_goto", "browser_page", "browser_click", "browser_type", "browser_select", "browser_upload",
        "browser_press_key", "browser_wait_for", "open_app", "computer_capture", "computer_window", "computer_move",
        "computer_click", "computer_double_click", "computer_drag", "computer_scroll", "computer_wait",
        "computer_type", "computer_key", "computer_close_window", "computer_clipboard_get", "computer_clipboard_set", "edit_file",
        "write_file", "str_replace", "replace_lines", "insert_after_line", "delete_lines", "ask_user", "bash",
        "compute", "python", "studio_catalog", "open_studio_app", "create_3d_asset", "drive_studio_app",
        "fetch_and_import_model", "bootstrap_project", "open_rarerorid", "delegate_sub_operator",
        "delegate_parallel", "glob", "describe_image", "blender_setup", "blender_run", "recall_memory",
        "git_status", "git_diff", "git_log", "git_blame", "session_brief", "snip_history", "tool_search", "monitor",
        "sleep", "list_workspaces", "create_workspace", "create_worktree", "open_worktree", "worktree_create"}},
      {ToolVerdict::approval_needed, {"worktree_delete"}},
      {ToolVerdict::allow,
       {"save_checkpoint", "restore_checkpoint", "open_editor", "multi_edit", "create_agent", "assign_agent_task"}},
      {ToolVerdict::approval_needed,
       {"delete_file", "send_email", "configure_email", "telegram_send", "whatsapp_send", "configure_whatsapp",
        "calendar_create_event", "calendar_delete_event", "cloudflare_tunnel_start", "cloudflare_tunnel_stop"}},
      {ToolVerdict::allow, {"apply_patch"}},
      // The learned skills a run reads and keeps (the executor lets only the owner's run write).
      {ToolVerdict::allow, {"skill_view", "skill_manage"}},
      {ToolVerdict::deny, {"*"}},
  };
  return runs;
}

// A role's allow-list: the named tools allowed, then the explicit denials, then "*" denied.
PermissionProfile allow_list_profile(std::string name, std::initializer_list<const char*> allowed,
                                     std::initializer_list<const char*> denied = {}) {
  PermissionProfile profile{std::move(name), {}};
  for (const auto tool : allowed) profile.rules.push_back({tool, ToolVerdict::allow});
  for (const auto tool : denied) profile.rules.push_back({tool, ToolVerdict::deny});
  profile.rules.push_back({"*", ToolVerdict::deny});
  return profile;
}

PermissionProfile explorer_profile() {
  return allow_list_profile("explorer", {"read_file", "list_files", "count_lines", "search_content",
                                         "understand_codebase", "web_search", "web_fetch", "watch_video", "describe_image",
                                         "search_components",
                                         "internal_systems", "mcp_list_tools", "browser_screenshot",
                                         "computer_capture", "computer_window", "studio_catalog"});
}

bool pattern_matches(std::string_view pattern, std::string_view tool) {
  if (pattern == "*") return true;
  if (pattern.ends_with('*')) return tool.starts_with(pattern.substr(0, pattern.size() - 1));
  if (pattern.starts_with('*')) return tool.ends_with(pattern.substr(1));
  return pattern == tool;
}

}  // namespace

ToolVerdict match_path_pattern_table(const std::vector<ToolRule>& rules, std::string_view tool, bool bypass) {
  if (bypass) return ToolVerdict::allow;
  for (const auto& rule : rules) {
    if (pattern_matches(rule.pattern, tool)) return rule.verdict;
  }
  return ToolVerdict::deny;
}

PermissionProfile all_operator_tool_names() {
  PermissionProfile profile{"operator", {}};
  for (const auto& run : operator_rule_runs()) {
    for (const auto name : run.names) profile.rules.push_back({std::string(name), run.verdict});
  }
  return profile;
}

PermissionProfile coder_tool_policy() {
  return allow_list_profile("coder", {"read_file", "write_file", "edit_file", "replace_lines", "insert_after_line",
                                      "delete_lines", "list_files", "count_lines", "search_content",
                                      "understand_codebase", "bash"});
}

PermissionProfile tester_tool_policy() {
  return allow_list_profile("tester",
                            {"read_file", "list_files", "count_lines", "search_content", "understand_codebase",
                             "internal_systems", "mcp_list_tools", "browser_screenshot", "computer_capture",
                             "computer_window", "bash", "compute", "python"},
                            {"write_file", "edit_file"});
}

PermissionProfile role_tool_policy(std::string_view role) {
  if (role == "coder") return coder_tool_policy();
  if (role == "tester" || role == "verification" || role == "verifier") return tester_tool_policy();
  if (role == "explorer" || role == "researcher") return explorer_profile();
  return all_operator_tool_names();
}

std::vector<std::string> allowed_edit_alternatives(std::string_view role, bool bypass) {
  const PermissionProfile profile = role_tool_policy(role);
  std::vector<std::string> allowed;
  for (const auto name : {"replace_lines", "insert_after_line", "delete_lines", "str_replace", "edit_file",
                          "write_file", "multi_edit", "apply_patch"}) {
    const auto verdict = match_path_pattern_table(profile.rules, name, bypass);
    if (verdict == ToolVerdict::allow || verdict == ToolVerdict::allow_listed) allowed.emplace_back(name);
  }
  return allowed;
}

}  // namespace sivo::tools
