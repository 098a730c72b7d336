#include "core/line_child.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "core/sigpipe_guard.h"

namespace sivo {
namespace {

constexpr size_t kStderrTailBytes = 400;

std::string errno_text() { return std::strerror(errno); }

}  // namespace

Result<std::unique_ptr<LineChild>> LineChild::start(ChildSpec spec, ChildSpawner* spawner, const Clock& clock) {
  spec.pipe_stdio = true;
  auto child = spawner ? spawner->spawn(spec) : ChildProcess::spawn(spec);
  if (!child) return fail(child.error().message);
  return std::unique_ptr<LineChild>(new LineChild(std::move(*child), clock));
}

LineChild::LineChild(std::unique_ptr<ChildProcess> child, const Clock& clock)
    : child_(std::move(child)), clock_(clock) {
  in_ = child_->take_stdin();
  out_ = child_->take_stdout();
  err_ = child_->take_stderr();
  // Standard error is read only when it has something, between reads of the answer.
  if (err_.valid()) ::fcntl(err_.get(), F_SETFL, ::fcntl(err_.get(), F_GETFL) | O_NONBLOCK);
}

LineChild::~LineChild() {
  in_.reset();
  child_->kill_and_wait(std::chrono::milliseconds(200));
}

Result<std::string> LineChild::broken(std::string why) {
  usable_ = false;
  in_.reset();
  child_->kill_and_wait(std::chrono::milliseconds(200));
  return fail(std::move(why));
}

void LineChild::read_stderr() {
  std::array<char, 4096> buf{};
  while (err_.valid()) {
    const ssize_t n = ::read(err_.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) err_.reset();
      return;
    }
    err_tail_.append(buf.data(), static_cast<size_t>(n));
    if (err_tail_.size() > kStderrTailBytes) err_tail_.erase(0, err_tail_.size() - kStderrTailBytes);
  }
}

Result<std::string> LineChild::exchange(std::string_view request, std::chrono::milliseconds limit,
                                        size_t line_cap) {
  if (!usable_) return fail("the helper program has already failed");
  {
    // A program that has ended answers the write with EPIPE, not a signal that ends us.
    const SigpipeGuard no_sigpipe;
    size_t written = 0;
    while (written < request.size()) {
      const ssize_t n = ::write(in_.get(), request.data() + written, request.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended_ = errno == EPIPE;
        return broken("could not write to the helper program: " + errno_text());
      }
      written += static_cast<size_t>(n);
    }
  }
  const auto until = clock_.steady_now() + limit;
  std::array<char, 65536> buf{};
  for (;;) {
    if (const size_t nl = buffered_.find('\n'); nl != std::string::npos) {
      // The cap holds for the line itself, however many reads it took to arrive.
      if (nl > line_cap) return broken("the helper program's answer is longer than its cap");
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    if (buffered_.size() > line_cap) return broken("the helper program's answer is longer than its cap");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_.steady_now());
    if (left.count() <= 0)
      return broken("the helper program did not answer within " + std::to_string(limit.count()) + " ms");
    std::array<pollfd, 2> fds{pollfd{out_.get(), POLLIN, 0}, pollfd{err_.valid() ? err_.get() : -1, POLLIN, 0}};
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return broken("could not wait for the helper program: " + errno_text());
    if (fds[1].revents) read_stderr();
    if (!fds[0].revents) continue;
    const ssize_t n = ::read(out_.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return broken("could not read the helper program's answer: " + errno_text());
    if (n == 0) {
      ended_ = true;
      read_stderr();
      return broken(err_tail_.empty() ? "the helper program ended before it answered"
                                      : "the helper program ended before it answered: " + err_tail_);
    }
    buffered_.append(buf.data(), static_cast<size_t>(n));
  }
}

}  // namespace sivo
