// The MCP client's one way in, `mcp_request`: a server that runs here is started and spoken to
// over standard I/O (mcp_stdio); every other server is called over HTTP with the Streamable HTTP
// conventions: each message one POST, the answer plain JSON or an event stream, the session opened
// by the initialize handshake carried in a header and kept for the life of the process.
//
// A server read from a project file reaches its url only through the outbound fetcher's screen
// (no loopback, private or metadata addresses), since a cloned project chooses that url.
#pragma once

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/http_client.h"
#include "core/public_fetch.h"
#include "core/result.h"
#include "tools/mcp/mcp_server.h"

namespace sivo::tools {

struct McpHttpSession {
  std::string protocol_version;
  std::optional<std::string> session_id;
};

// The open HTTP sessions, keyed "{name}|{url}". The node's state owns one.
class McpHttpSessions {
 public:
  std::optional<McpHttpSession> find(const std::string& key) const;
  void store(const std::string& key, McpHttpSession session);
  void forget(const std::string& key);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, McpHttpSession> sessions_;
};

struct McpTransport {
  HttpClient& http;
  McpHttpSessions& sessions;
  const Env& env;
  // The screen for servers read from project files; none: such servers are not called over HTTP.
  const OutboundPolicy* project_policy = nullptr;
};

// The answer of a body: the whole body as JSON, else the first "data:" line of an event stream
// that parses (blank and "[DONE]" lines skipped).
Result<nlohmann::json> parse_mcp_response_body(std::string_view body);

// Sends one request ("tools/list", "tools/call", ...) and returns its result; an object result
// carries the session's "protocol_version". Blocking: call it from blocking work.
Result<nlohmann::json> mcp_request(const McpServer& server, std::string_view method,
                                   const nlohmann::json& params, McpTransport& transport);

}  // namespace sivo::tools
