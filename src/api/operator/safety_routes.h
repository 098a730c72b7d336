// The owner's safety controls of the operator: the account's permissions document, the
// time-bounded permissions bypass (kept in the audit trail), the audit trail itself, the MCP
// servers (listed with their secrets masked, their tools listed and called), and the verification
// agent that tries to break work just done.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "server/route_table.h"
#include "tools/mcp/mcp_server.h"

namespace sivo::api::operator_routes {

// The URL with its user information and the values of secret-naming query members as "****".
std::string mask_url_secrets(std::string_view url);
// The arguments with secret values as "****": the value after a secret-naming flag, the value of
// a secret-naming "name=value", secret-looking words and URL secrets.
std::vector<std::string> mask_argument_secrets(const std::vector<std::string>& args);
// A configured server as the MCP server list shows it: never its environment or headers.
nlohmann::json mcp_server_view(const tools::McpServer& server);

server::RouteTable safety_routes();

}  // namespace sivo::api::operator_routes
