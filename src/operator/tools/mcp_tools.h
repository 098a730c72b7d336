// The operator's MCP tools, mcp_list_tools and mcp_call_tool: the servers of the run's project
// folder, the home folder and the account's Connections box, the answer as pretty JSON or
// "Error listing MCP tools: ..." / "Error calling MCP tool: ...".
//
// A server defined in a project file is started or called only once the owner has approved that
// exact definition: its content hash (source file and entry) is kept in the account's
// "mcp_approved_project_servers" setting after the owner says yes, so a changed definition asks
// again.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/result.h"
#include "operator/run/run_context.h"
#include "tools/mcp/mcp_http.h"

namespace sivo::db {
class Database;
}

namespace sivo::operator_ {

struct McpToolServices {
  const Env& env;
  tools::McpTransport& transport;
  db::Database* db = nullptr;  // the Connections box and the approvals; none: files only, nothing approved
  std::filesystem::path home;
  // Asks the owner to approve starting a project server (blocking); true when approved.
  std::function<bool(RunContext& run, const std::string& description)> ask_owner;
};

bool is_mcp_tool(std::string_view name);

// The content hash a project server's approval is kept under.
std::string mcp_definition_hash(const tools::McpServer& server);

std::string run_mcp_tool(McpToolServices& services, RunContext& run, std::string_view tool,
                         const nlohmann::json& args, const std::filesystem::path& project);

// The account's servers for the project folder: its files, the home folder's and the account's
// Connections box.
std::vector<tools::McpServer> load_account_mcp_servers(McpToolServices& services, int64_t account_id,
                                                       const std::filesystem::path& project);

// What the MCP routes answer the owner: the listing (`tool` "mcp_list_tools") or one call
// ("mcp_call_tool"). Nobody is asked here: a project server is reached only once the owner has
// approved exactly its definition.
Result<nlohmann::json> run_mcp_route_request(McpToolServices& services, int64_t account_id,
                                             std::string_view tool, std::string_view server_name,
                                             std::string_view tool_name, const nlohmann::json& arguments,
                                             const std::filesystem::path& project);

}  // namespace sivo::operator_
