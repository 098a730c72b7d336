// The MCP standard-I/O exchange: one request written, its answer awaited.
#include "tools/mcp/mcp_stdio.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/env_table.h"
#include "core/json.h"
#include "core/log.h"
#include "core/process.h"
#include "core/sigpipe_guard.h"
#include "core/text.h"

namespace sivo::tools {
namespace {

using nlohmann::json;

constexpr std::chrono::seconds kStderrSettle{2};
// The longest real wait for a line before the clock is looked at again.
constexpr std::chrono::milliseconds kLineWait{100};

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
                                      std::string_view server_name, uint64_t request_id, const Clock& clock,
                                      std::chrono::steady_clock::time_point deadline) {
  const std::string server = "MCP server `" + std::string(server_name) + "` ";
  const json wanted_id = request_id;
  for (;;) {
    const auto left = deadline - clock.steady_now();
    if (left <= Clock::Duration::zero()) {
      const std::string said = trimmed_tail(tail);
      if (!said.empty())
        return fail(server + "did not answer in time. " + std::string(kMcpTimeoutAdvice) +
                    " It said: " + said);
      return fail(server + "did not answer in time. " + std::string(kMcpTimeoutAdvice));
    }
    std::string line;
    switch (lines.next_within(std::min<Clock::Duration>(left, kLineWait), line)) {
      case McpLineChannel::Wait::timed_out:
        continue;
      case McpLineChannel::Wait::closed: {
        // A server that exits closes stdout and stderr together; give the drain a moment to
        // take in what it said last.
        tail.wait_finished_within(std::min<Clock::Duration>(left, kStderrSettle));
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

std::chrono::seconds mcp_stdio_timeout(const Env& env) {
  return env::seconds(env, "SIVO_MCP_STDIO_TIMEOUT_SECS");
}

bool mcp_stdio_disabled(const Env& env) { return env::on(env, "SIVO_MCP_STDIO_DISABLED"); }

Result<json> run_mcp_stdio_exchange(const McpServer& server, std::string_view method, const json& params,
                                    const Env& env, const Clock& clock) {
  const auto limit = mcp_stdio_timeout(env);
  if (mcp_stdio_disabled(env)) {
    return fail("Local MCP servers are turned off on this device (SIVO_MCP_STDIO_DISABLED), so `" +
                server.name + "` cannot be started.");
  }
  const auto deadline = clock.steady_now() + limit;
  const std::string command(text::trim(server.command.value_or("")));
  if (command.empty()) {
    return fail("MCP server `" + server.name +
                "` has no command to run. Give it a `command`, or a `url` if it is a web server.");
  }
  // A bare program name is looked up on PATH; anything with a folder in it is taken as written.
  std::filesystem::path program = command;
  if (command.find('/') == std::string::npos) {
    if (auto found = find_program(command, env)) program = *found;
  }
  std::string shown = program.string();
  for (const auto& arg : server.args) shown += " " + arg;
  log::out("[mcp] starting local server `" + server.name + "`: " + shown);

  McpChildSpec spec;
  spec.program = program;
  spec.args = server.args;
  for (const auto& [name, value] : server.env) spec.env[name] = value;
  if (server.cwd) spec.working_dir = std::filesystem::path(*server.cwd);
  spec.allow_listed_env = true;
  // The child's PATH is the one it was looked up on.
  if (auto path = env.get("PATH"); path && !spec.env.contains("PATH")) spec.env["PATH"] = *path;
  if (auto home = env.get("HOME"); home && !spec.env.contains("HOME")) spec.env["HOME"] = *home;
  if (!program.has_parent_path()) {
    return fail("MCP server `" + server.name + "` could not be started (" + command +
                "): No such file or directory");
  }
  auto session = McpChildSession::start(spec);
  if (!session) {
    return fail("MCP server `" + server.name + "` could not be started (" + program.string() +
                "): " + session.error().message);
  }
  // The session's destructor closes stdin and ends the server's whole process group.
  auto& child = **session;
  const json handshake = {{"jsonrpc", "2.0"},
                          {"id", 1},
                          {"method", "initialize"},
                          {"params",
                           {{"protocolVersion", kMcpProtocolVersion},
                            {"capabilities", json::object()},
                            {"clientInfo", {{"name", "sivo"}, {"version", kMcpClientVersion}}}}}};
  if (auto sent = mcp_stdio_send(child.stdin_fd(), server.name, handshake); !sent)
    return std::unexpected(sent.error());
  auto opened = mcp_stdio_await_response(child, server.name, 1, clock, deadline);
  if (!opened) return std::unexpected(opened.error());
  std::string version(kMcpProtocolVersion);
  if (opened->is_object()) {
    if (const auto v = opened->find("protocolVersion"); v != opened->end() && v->is_string()) version = *v;
  }
  const json initialized = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
  if (auto sent = mcp_stdio_send(child.stdin_fd(), server.name, initialized); !sent)
    return std::unexpected(sent.error());
  const json request = {{"jsonrpc", "2.0"}, {"id", 2}, {"method", std::string(method)}, {"params", params}};
  if (auto sent = mcp_stdio_send(child.stdin_fd(), server.name, request); !sent)
    return std::unexpected(sent.error());
  auto answer = mcp_stdio_await_response(child, server.name, 2, clock, deadline);
  if (!answer) return std::unexpected(answer.error());
  if (answer->is_object()) (*answer)["protocol_version"] = version;
  return answer;
}

Result<json> mcp_stdio_await_response(McpChildSession& session, std::string_view server_name,
                                      uint64_t request_id, const Clock& clock,
                                      std::chrono::steady_clock::time_point deadline) {
  return mcp_stdio_await_response(session.lines(), session.stderr_tail(), server_name, request_id, clock,
                                  deadline);
}

}  // namespace sivo::tools
