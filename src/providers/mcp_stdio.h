// The standard-I/O exchange with an MCP server run as a child process: one JSON message per line
// on the child's stdin and stdout. It owns writing one request, waiting for its answer with a
// deadline, and keeping the tail of what the server wrote to stderr so that failures can quote
// the server's last words. `McpChildSession` is the least of the MCP client's child handling that
// the exchange needs: the process, its stdout lines fed by a reader thread and its stderr tail fed
// by a drain thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/result.h"

namespace sivo::providers {

inline constexpr std::string_view kMcpTimeoutAdvice =
    "If this is the first time this server has been used, it may still be downloading; try again, or raise "
    "SIVO_MCP_STDIO_TIMEOUT_SECS.";
inline constexpr size_t kMcpStderrTailBytes = 2000;
inline constexpr size_t kMcpStderrBlockBytes = 4096;

// The last 2,000 bytes the server wrote to stderr, decoded as UTF-8 (invalid bytes replaced),
// never starting inside a character.
class McpStderrTail {
 public:
  void append(std::string_view decoded);
  std::string text() const;
  // Marks that the drain has read the stream to its end.
  void finish();
  // True once the drain has finished; waits for it until `deadline`.
  bool wait_finished(std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable finished_cv_;
  std::string text_;
  bool finished_ = false;
};

// Lines read from the child's stdout, in order, and whether its output has ended.
class McpLineChannel {
 public:
  void push(std::string line);
  void close();
  enum class Wait { line, timed_out, closed };
  // The next line, or why there is none before `deadline`.
  Wait next(std::chrono::steady_clock::time_point deadline, std::string& line);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> lines_;
  bool closed_ = false;
};

struct McpChildSpec {
  std::filesystem::path program;  // absolute, or a bare name looked up on PATH
  std::vector<std::string> args;
  std::map<std::string, std::optional<std::string>> env;  // changes to our environment
};

// One running MCP server: its stdin, its stdout line channel and its stderr tail. The child runs
// in a process group of its own; the destructor closes stdin, kills the group and joins the
// reader threads.
class McpChildSession {
 public:
  static Result<std::unique_ptr<McpChildSession>> start(const McpChildSpec& spec);
  ~McpChildSession();
  McpChildSession(const McpChildSession&) = delete;
  McpChildSession& operator=(const McpChildSession&) = delete;

  int stdin_fd() const { return stdin_fd_; }
  McpLineChannel& lines() { return lines_; }
  McpStderrTail& stderr_tail() { return tail_; }
  pid_t pid() const { return pid_; }

 private:
  McpChildSession() = default;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  McpLineChannel lines_;
  McpStderrTail tail_;
  std::thread stdout_reader_;
  std::thread stderr_drain_;
};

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

// Reads the child's stderr in blocks until it ends or fails, appending each to the tail, then
// marks the tail finished. A character split between two blocks is kept whole.
void drain_mcp_stderr(int stderr_fd, McpStderrTail& tail);
// Reads the child's stdout into lines until it ends, then closes the channel.
void read_mcp_stdout_lines(int stdout_fd, McpLineChannel& lines);

}  // namespace sivo::providers
