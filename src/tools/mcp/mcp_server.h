// McpServer, one configured Model Context Protocol server (a web server reached by its url, or a
// local program started and spoken to over standard input and output), and the rule that tells
// the two apart.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sivo::tools {

struct McpTool {
  std::string name;
  std::string description;  // empty when none was given
  nlohmann::json input_schema;
};

using NameValueList = std::vector<std::pair<std::string, std::string>>;

struct McpServer {
  std::string name;         // trimmed, never empty
  std::string server_type;  // as configured; shown to callers, never chooses the transport
  std::vector<McpTool> tools;
  std::vector<std::string> args;
  NameValueList env;      // may carry credentials: never written out
  NameValueList headers;  // may carry credentials: never written out
  std::optional<std::string> command;
  std::optional<std::string> url;
  std::optional<std::string> cwd;
  bool enabled = false;
  // Where the definition was read: the file's path, or the Connections box.
  std::string source;
  // Read from a file of the project folder: such a server is held until the owner approves
  // exactly this definition (`definition_text`, the entry as read, keys in order).
  bool from_project = false;
  std::string definition_text;
};

// True when the url is absent or blank and the command is present and not blank. Such a server is
// started as a local process; every other server is called over HTTP at its url.
bool mcp_server_runs_here(const McpServer& server);

}  // namespace sivo::tools
