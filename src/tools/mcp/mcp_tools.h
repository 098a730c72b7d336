// The two MCP operations offered to the operator and the MCP routes: the listing of the
// configured servers (no server is contacted) or one server's live tools, and one tool call.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "tools/mcp/mcp_http.h"
#include "tools/mcp/mcp_server.h"

namespace sivo::tools {

// One object per tool: "name", "description", "input_schema".
nlohmann::json serialize_mcp_tools(const std::vector<McpTool>& tools);

// Says whether a chosen server may be reached now (a project server the owner has not approved
// may not); empty: every server may.
using McpServerAdmission = std::function<Status(const McpServer& server)>;

// Without a server name: {"servers": [summaries], "hint": ...}. With one: that server's
// "tools/list" result, with "server" added to an object result.
Result<nlohmann::json> run_mcp_list_tools(const std::vector<McpServer>& servers, std::string_view server_name,
                                          McpTransport& transport, const McpServerAdmission& admit = {});

// "tools/call" of the trimmed tool name with the arguments (an object, else {}); an object result
// gets "server" and "tool".
Result<nlohmann::json> run_mcp_call_tool(const std::vector<McpServer>& servers, std::string_view server_name,
                                         std::string_view tool_name, const nlohmann::json& arguments,
                                         McpTransport& transport, const McpServerAdmission& admit = {});

}  // namespace sivo::tools
