// The child side of an MCP server run over standard I/O: the process in a group of its own, the
// lines of its stdout fed to a channel by a reader thread, and the last 2,000 bytes of its stderr
// kept by a drain thread so that failures can quote the server's last words. This is the least of
// the MCP client's child handling that the exchange needs.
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
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/child_process.h"
#include "core/result.h"
#include "core/unique_fd.h"

namespace sivo::tools {

inline constexpr size_t kMcpStderrTailBytes = 2000;
inline constexpr size_t kMcpStderrBlockBytes = 4096;
// How long a stopping server has between SIGTERM and SIGKILL.
inline constexpr std::chrono::milliseconds kMcpStopGrace{1500};

// The last 2,000 bytes the server wrote to stderr, decoded as UTF-8 (invalid bytes replaced),
// never starting inside a character.
class McpStderrTail {
 public:
  void append(std::string_view decoded);
  std::string text() const;
  // Marks that the drain has read the stream to its end.
  void finish();
  // True once the drain has finished; waits for it for at most `wait` (real time).
  bool wait_finished_within(std::chrono::steady_clock::duration wait) const;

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
  // The next line, or why there is none within `wait` (real time).
  Wait next_within(std::chrono::steady_clock::duration wait, std::string& line);

 private:
  Wait take(std::string& line);  // under the held lock

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> lines_;
  bool closed_ = false;
};

struct McpChildSpec {
  std::filesystem::path program;  // absolute, or a bare name looked up on PATH
  std::vector<std::string> args;
  std::map<std::string, std::optional<std::string>> env;  // changes to the child's environment
  std::optional<std::filesystem::path> working_dir;
  // Start from the allow-listed variables of our environment only (no keys or tokens of ours).
  bool allow_listed_env = false;
};

// One running MCP server: its stdin, its stdout line channel and its stderr tail. The child runs
// in a process group of its own (started as a core ChildProcess); the destructor closes stdin,
// sends SIGTERM to the group, kills what is left after `kMcpStopGrace`, reaps the child and joins
// the reader threads.
class McpChildSession {
 public:
  static Result<std::unique_ptr<McpChildSession>> start(const McpChildSpec& spec);
  ~McpChildSession();
  McpChildSession(const McpChildSession&) = delete;
  McpChildSession& operator=(const McpChildSession&) = delete;

  int stdin_fd() const { return stdin_.get(); }
  McpLineChannel& lines() { return lines_; }
  McpStderrTail& stderr_tail() { return tail_; }
  pid_t pid() const { return child_->pid(); }

 private:
  McpChildSession() = default;
  std::unique_ptr<ChildProcess> child_;
  UniqueFd stdin_;
  McpLineChannel lines_;
  McpStderrTail tail_;
  std::thread stdout_reader_;
  std::thread stderr_drain_;
};

// Reads the child's stderr in blocks until it ends or fails, appending each to the tail, then
// marks the tail finished. A character split between two blocks is kept whole.
void drain_mcp_stderr(int stderr_fd, McpStderrTail& tail);
// Reads the child's stdout into lines until it ends, then closes the channel.
void read_mcp_stdout_lines(int stdout_fd, McpLineChannel& lines);

}  // namespace sivo::tools
