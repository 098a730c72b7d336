// Where MCP server definitions come from and how they are read: the configuration files of the
// project folder and of the home folder, then the MCP box of Settings > Connections, merged with
// the first definition of a name winning; one server chosen by name for a call.
//
// Files of the project folder come with the project (a cloned repository can carry them), so
// they are trusted less than the user's own: `${VAR}` references are expanded only in the home
// folder's files and the box, and every project server is marked `from_project` so that callers
// can hold it until the owner approves it.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/result.h"
#include "tools/mcp/mcp_server.h"

namespace sivo::tools {

// Replaces each "${NAME}" by the variable's value (empty when unset); a "${" with no later "}"
// stays as written together with the rest of the text.
std::string expand_env_refs(std::string_view text, const Env& env);

// One entry; nothing when the trimmed name is empty. `expand` is the environment references are
// expanded from, or none to keep every text as written.
std::optional<McpServer> parse_mcp_server_entry(std::string_view name, const nlohmann::json& entry,
                                                const Env* expand);

// The servers of one definition document (the list under "mcp", "mcpServers" or "servers", else
// the document itself; an array of named entries or a map of name to entry).
std::vector<McpServer> parse_mcp_servers(const nlohmann::json& document, const Env* expand);

struct McpConfigFolders {
  std::string project;  // blank: no project files
  std::filesystem::path home;
};

// The servers of the configuration files, in file order; a later definition of a name already
// listed is dropped. Unreadable files are skipped silently, files that are not strict JSON with
// one "[mcp] <path> is not valid JSON; skipping it" line on standard error.
std::vector<McpServer> load_mcp_config_files(const McpConfigFolders& folders, const Env& env);

// The file servers followed by those of the Connections box text (the `mcp_config` member of the
// integration settings) whose names are not yet listed.
std::vector<McpServer> load_mcp_servers(const McpConfigFolders& folders, std::string_view box_text,
                                        const Env& env);

// The server for a call: the one named (trimmed), or the first enabled one when no name is given.
Result<McpServer> select_mcp_server(const std::vector<McpServer>& servers, std::string_view name);

}  // namespace sivo::tools
