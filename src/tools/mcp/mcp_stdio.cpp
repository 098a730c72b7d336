// The MCP standard-I/O exchange: one request written, its answer awaited.
#include "tools/mcp/mcp_stdio.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/sigpipe_guard.h"
#include "core/text.h"

namespace sivo::tools {
namespace {

using nlohmann::json;

constexpr std::chrono::seconds kStderrSettle{2};

std::string trimmed_tail(const McpStderrTail& tail) { return std::string(text::trim(tail.text())); }

}  // namespace

Status mcp_stdio_send(int stdin_fd, std::string_view server_name, const json& message) {
  std::string text;
  try {
    text = dump_json(message) + "\n";
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // A dead server gives an error instead of killing the process.
  SigpipeGuard block;
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(stdin_fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return fail("MCP server `" + std::string(server_name) + "` stopped listening: " + std::strerror(errno));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<json> mcp_stdio_await_response(McpLineChannel& lines, const McpStderrTail& tail,
                                      std::string_view server_name, uint64_t request_id,
                                      std::chrono::steady_clock::time_point deadline) {
  const std::string server = "MCP server `" + std::string(server_name) + "` ";
  const json wanted_id = request_id;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      const std::string said = trimmed_tail(tail);
      if (!said.empty())
        return fail(server + "did not answer in time. " + std::string(kMcpTimeoutAdvice) +
                    " It said: " + said);
      return fail(server + "did not answer in time. " + std::string(kMcpTimeoutAdvice));
    }
    std::string line;
    switch (lines.next(deadline, line)) {
      case McpLineChannel::Wait::timed_out:
        continue;
      case McpLineChannel::Wait::closed: {
        // A server that exits closes stdout and stderr together; give the drain a moment to
        // take in what it said last.
        tail.wait_finished(std::min(deadline, std::chrono::steady_clock::now() + kStderrSettle));
        const std::string said = trimmed_tail(tail);
        if (!said.empty()) return fail(server + "stopped before answering. It said: " + said);
        return fail(server + "stopped before answering.");
      }
      case McpLineChannel::Wait::line:
        break;
    }
    const std::string_view trimmed = text::trim(line);
    if (trimmed.empty()) continue;
    auto message = parse_json(trimmed);
    if (!message || !message->is_object()) continue;
    const auto id = message->find("id");
    if (id == message->end() || *id != wanted_id) continue;
    if (const auto error = message->find("error"); error != message->end()) {
      return fail(server + "refused: " + dump_json(*error));
    }
    const auto result = message->find("result");
    return result == message->end() ? json() : *result;
  }
}

Result<json> mcp_stdio_await_response(McpChildSession& session, std::string_view server_name,
                                      uint64_t request_id, std::chrono::steady_clock::time_point deadline) {
  return mcp_stdio_await_response(session.lines(), session.stderr_tail(), server_name, request_id, deadline);
}

}  // namespace sivo::tools
