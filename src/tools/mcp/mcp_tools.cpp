// The MCP list and call operations.
#include "tools/mcp/mcp_tools.h"

#include "core/text.h"
#include "tools/mcp/mcp_config.h"

namespace sivo::tools {

using nlohmann::json;

json serialize_mcp_tools(const std::vector<McpTool>& tools) {
  json out = json::array();
  for (const auto& tool : tools) {
    out.push_back(
        {{"name", tool.name}, {"description", tool.description}, {"input_schema", tool.input_schema}});
  }
  return out;
}

Result<json> run_mcp_list_tools(const std::vector<McpServer>& servers, std::string_view server_name,
                                McpTransport& transport, const McpServerAdmission& admit) {
  if (text::trim(server_name).empty()) {
    json summaries = json::array();
    for (const auto& server : servers) {
      summaries.push_back({{"name", server.name},
                           {"enabled", server.enabled},
                           {"runs_here", mcp_server_runs_here(server)},
                           {"tools", serialize_mcp_tools(server.tools)}});
    }
    return json{{"servers", std::move(summaries)},
                {"hint", "Pass server_name to mcp_list_tools to ask that server what it can actually do."}};
  }
  auto server = select_mcp_server(servers, server_name);
  if (!server) return std::unexpected(server.error());
  if (admit) {
    if (auto admitted = admit(*server); !admitted) return std::unexpected(admitted.error());
  }
  auto result = mcp_request(*server, "tools/list", json::object(), transport);
  if (!result) return result;
  if (result->is_object()) (*result)["server"] = server->name;
  return result;
}

Result<json> run_mcp_call_tool(const std::vector<McpServer>& servers, std::string_view server_name,
                               std::string_view tool_name, const json& arguments, McpTransport& transport,
                               const McpServerAdmission& admit) {
  auto server = select_mcp_server(servers, server_name);
  if (!server) return std::unexpected(server.error());
  const std::string tool(text::trim(tool_name));
  if (tool.empty()) return fail("tool_name is required.");
  if (admit) {
    if (auto admitted = admit(*server); !admitted) return std::unexpected(admitted.error());
  }
  const json params = {{"name", tool}, {"arguments", arguments.is_object() ? arguments : json::object()}};
  auto result = mcp_request(*server, "tools/call", params, transport);
  if (!result) return result;
  if (result->is_object()) {
    (*result)["server"] = server->name;
    (*result)["tool"] = tool;
  }
  return result;
}

}  // namespace sivo::tools
