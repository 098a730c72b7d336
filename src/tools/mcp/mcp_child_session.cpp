// The MCP server's child process, its stdout lines and its stderr tail.
#include "tools/mcp/mcp_child_session.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/process.h"
#include "core/stream_decoder.h"
#include "core/text.h"
#include "providers/msg_sanitize.h"

namespace sivo::tools {

using providers::ceil_char_boundary;
namespace {

// Bytes at the end of `bytes` that begin a UTF-8 sequence the block does not finish.
size_t unfinished_sequence_len(std::string_view bytes) {
  const size_t n = bytes.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: keep looking for the lead
    const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? back : 0;
  }
  return 0;
}

}  // namespace

void McpStderrTail::append(std::string_view decoded) {
  std::lock_guard lock(mutex_);
  text_ += decoded;
  if (text_.size() > kMcpStderrTailBytes) {
    text_.erase(0, ceil_char_boundary(text_, text_.size() - kMcpStderrTailBytes));
  }
}

std::string McpStderrTail::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

void McpStderrTail::finish() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  finished_cv_.notify_all();
}

bool McpStderrTail::wait_finished_within(std::chrono::steady_clock::duration wait) const {
  std::unique_lock lock(mutex_);
  return finished_cv_.wait_for(lock, wait, [&] { return finished_; });
}

void McpLineChannel::push(std::string line) {
  {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  ready_.notify_all();
}

void McpLineChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

McpLineChannel::Wait McpLineChannel::next_within(std::chrono::steady_clock::duration wait,
                                                 std::string& line) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, wait, [&] { return !lines_.empty() || closed_; });
  return take(line);
}

McpLineChannel::Wait McpLineChannel::take(std::string& line) {
  if (!lines_.empty()) {
    line = std::move(lines_.front());
    lines_.pop_front();
    return Wait::line;
  }
  return closed_ ? Wait::closed : Wait::timed_out;
}

void drain_mcp_stderr(int stderr_fd, McpStderrTail& tail) {
  std::string carry;
  char block[kMcpStderrBlockBytes];
  for (;;) {
    const ssize_t n = ::read(stderr_fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string bytes = carry + std::string(block, static_cast<size_t>(n));
    const size_t keep = unfinished_sequence_len(bytes);
    carry = bytes.substr(bytes.size() - keep);
    bytes.resize(bytes.size() - keep);
    tail.append(text::lossy_utf8(bytes));
  }
  if (!carry.empty()) tail.append(text::lossy_utf8(carry));
  tail.finish();
}

void read_mcp_stdout_lines(int stdout_fd, McpLineChannel& lines) {
  LineSplitter splitter;
  std::vector<std::string> done;
  char block[kMcpStderrBlockBytes];
  for (;;) {
    const ssize_t n = ::read(stdout_fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    splitter.feed(std::string_view(block, static_cast<size_t>(n)), done);
    for (auto& l : done) lines.push(std::move(l));
    done.clear();
  }
  if (auto last = splitter.finish()) lines.push(std::move(*last));
  lines.close();
}

Result<std::unique_ptr<McpChildSession>> McpChildSession::start(const McpChildSpec& spec) {
  std::filesystem::path program = spec.program;
  if (!program.has_parent_path()) {
    auto found = find_program(program.string());
    if (!found) return fail("cannot find the program " + text::quoted_escaped(program.string()));
    program = *found;
  }
  ChildSpec child_spec;
  child_spec.program = program;
  child_spec.args = spec.args;
  child_spec.env = spec.env;
  child_spec.working_dir = spec.working_dir;
  // Every variable of ours outside the allow-list stays out of the child; the server's own
  // variables apply on top.
  child_spec.allow_listed_env = spec.allow_listed_env;
  child_spec.pipe_stdio = true;
  auto child = ChildProcess::spawn(child_spec);
  if (!child) return std::unexpected(child.error());

  std::unique_ptr<McpChildSession> session(new McpChildSession());
  session->stdin_ = (*child)->take_stdin();
  McpChildSession* raw = session.get();
  session->stdout_reader_ =
      std::thread([raw, out = (*child)->take_stdout()] { read_mcp_stdout_lines(out.get(), raw->lines_); });
  session->stderr_drain_ =
      std::thread([raw, err = (*child)->take_stderr()] { drain_mcp_stderr(err.get(), raw->tail_); });
  session->child_ = std::move(*child);
  return session;
}

McpChildSession::~McpChildSession() {
  // Politely first: the end of its input, then SIGTERM to its group, then SIGKILL to what is still
  // running after the grace period; the child is reaped either way.
  stdin_.reset();
  if (child_) child_->kill_and_wait(kMcpStopGrace);
  if (stdout_reader_.joinable()) stdout_reader_.join();
  if (stderr_drain_.joinable()) stderr_drain_.join();
}

}  // namespace sivo::tools
