// Where a configured MCP server runs.
#include "tools/mcp/mcp_server.h"

#include "core/text.h"

namespace sivo::tools {

bool mcp_server_runs_here(const McpServer& server) {
  const bool no_url = !server.url || text::trim(*server.url).empty();
  const bool has_command = server.command && !text::trim(*server.command).empty();
  return no_url && has_command;
}

}  // namespace sivo::tools
