// The standard-I/O exchange with an MCP server: one JSON message per line on the child's stdin and
// stdout. It owns writing one request and waiting for its answer with a deadline; every failure
// names the server and, where it helps, quotes what the server wrote to stderr.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "core/result.h"
#include "tools/mcp/mcp_child_session.h"

namespace sivo::tools {

inline constexpr std::string_view kMcpTimeoutAdvice =
    "If this is the first time this server has been used, it may still be downloading; try again, or raise "
    "SIVO_MCP_STDIO_TIMEOUT_SECS.";
// Writes the message as compact JSON and "\n". Error: "MCP server `name` stopped listening: why".
Status mcp_stdio_send(int stdin_fd, std::string_view server_name, const nlohmann::json& message);

// The `result` (null when absent) of the message whose `id` is `request_id`; notifications, other
// answers, blank and non-JSON lines are skipped. Errors name the server and quote its stderr tail;
// when the server's output has ended, the quote waits briefly for the stderr drain to finish so
// that it holds the server's last words.
Result<nlohmann::json> mcp_stdio_await_response(McpChildSession& session, std::string_view server_name,
                                                uint64_t request_id,
                                                std::chrono::steady_clock::time_point deadline);
// The same against a line channel and a tail of one's own.
Result<nlohmann::json> mcp_stdio_await_response(McpLineChannel& lines, const McpStderrTail& tail,
                                                std::string_view server_name, uint64_t request_id,
                                                std::chrono::steady_clock::time_point deadline);

}  // namespace sivo::tools
