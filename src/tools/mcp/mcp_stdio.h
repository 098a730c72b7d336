// The standard-I/O exchange with an MCP server: one JSON message per line on the child's stdin and
// stdout. It owns writing one request and waiting for its answer with a deadline; every failure
// names the server and, where it helps, quotes what the server wrote to stderr.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "core/env.h"
#include "core/result.h"
#include "core/time.h"
#include "tools/mcp/mcp_child_session.h"
#include "tools/mcp/mcp_server.h"

namespace sivo::tools {

// The protocol revision we speak and the version we give as the client's.
inline constexpr std::string_view kMcpProtocolVersion = "2025-06-18";
inline constexpr std::string_view kMcpClientVersion = "1.3.6";

inline constexpr std::string_view kMcpTimeoutAdvice =
    "If this is the first time this server has been used, it may still be downloading; try again, or raise "
    "SIVO_MCP_STDIO_TIMEOUT_SECS.";
// Writes the message as compact JSON and "\n". Error: "MCP server `name` stopped listening: why".
Status mcp_stdio_send(int stdin_fd, std::string_view server_name, const nlohmann::json& message);

// The `result` (null when absent) of the message whose `id` is `request_id`; notifications, other
// answers, blank and non-JSON lines are skipped. Errors name the server and quote its stderr tail;
// when the server's output has ended, the quote waits briefly for the stderr drain to finish so
// that it holds the server's last words. `deadline` is a time of `clock`, which is looked at between
// short real waits for the server's lines.
Result<nlohmann::json> mcp_stdio_await_response(McpChildSession& session, std::string_view server_name,
                                                uint64_t request_id, const Clock& clock,
                                                std::chrono::steady_clock::time_point deadline);
// The same against a line channel and a tail of one's own.
Result<nlohmann::json> mcp_stdio_await_response(McpLineChannel& lines, const McpStderrTail& tail,
                                                std::string_view server_name, uint64_t request_id,
                                                const Clock& clock,
                                                std::chrono::steady_clock::time_point deadline);

// SIVO_MCP_STDIO_TIMEOUT_SECS: the whole exchange's limit, 180 s unless a whole number of at
// least 5 is given (at most a day).
std::chrono::seconds mcp_stdio_timeout(const Env& env);
// SIVO_MCP_STDIO_DISABLED: local servers are off when it reads "1", "true", "yes" or "on".
bool mcp_stdio_disabled(const Env& env);

// One call to a local server: a fresh process (our allow-listed environment plus the server's
// `env`, in its `cwd`), the handshake, one request, its result; the process and everything it
// started end before this returns, whatever happened. Blocks the calling thread; the exchange's
// limit is timed on `clock` (the node's).
Result<nlohmann::json> run_mcp_stdio_exchange(const McpServer& server, std::string_view method,
                                              const nlohmann::json& params, const Env& env,
                                              const Clock& clock);

}  // namespace sivo::tools
