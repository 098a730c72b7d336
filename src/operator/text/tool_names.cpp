#include "operator/text/tool_names.h"

#include <algorithm>
#include <array>

namespace sivo::operator_ {

bool is_read_only_tool(std::string_view tool) {
  static constexpr std::array<std::string_view, 36> kNames = {"read_file",
                                                              "list_files",
                                                              "count_lines",
                                                              "search_content",
                                                              "understand_codebase",
                                                              "bash",
                                                              "web_search",
                                                              "web_fetch",
                                                              "model_list",
                                                              "model_search",
                                                              "provider_list",
                                                              "provider_test",
                                                              "provider_models",
                                                              "browser_read",
                                                              "browser_inspect",
                                                              "browser_screenshot",
                                                              "browser_page",
                                                              "browser_wait_for",
                                                              "computer_capture",
                                                              "computer_window",
                                                              "computer_clipboard_get",
                                                              "editor_status",
                                                              "list_workspaces",
                                                              "list_worktrees",
                                                              "studio_catalog",
                                                              "internal_systems",
                                                              "read_email_inbox",
                                                              "calendar_get",
                                                              "domain_status",
                                                              "telegram_status",
                                                              "whatsapp_status",
                                                              "list_agents",
                                                              "git_status",
                                                              "git_diff",
                                                              "git_log",
                                                              "git_blame"};
  return std::ranges::find(kNames, tool) != kNames.end();
}

}  // namespace sivo::operator_
