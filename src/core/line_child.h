// A long-lived helper program that answers each request written to its standard input with one
// line on its standard output (an embedding program kept warm, a checker that keeps its state).
// One exchange at a time; a failed exchange (the program ended, a write or read failed, the
// answer did not come in time or grew past the cap) leaves it unusable, and its owner starts a new
// one. Its standard error is read along and only its tail is kept.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/child_process.h"
#include "core/child_spawner.h"
#include "core/result.h"
#include "core/time.h"
#include "core/unique_fd.h"

namespace sivo {

class LineChild {
 public:
  // Starts the program with its three standard streams piped to us (`pipe_stdio` is set here), on
  // `spawner`'s thread when one is given (so a parent-death signal waits for the spawner's end).
  static Result<std::unique_ptr<LineChild>> start(ChildSpec spec, ChildSpawner* spawner = nullptr,
                                                  const Clock& clock = SystemClock::instance());

  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;
  // Kills the program's group when it still runs.
  ~LineChild();

  // Writes `request` whole, then waits up to `limit` for the next line of output, which comes back
  // without its newline. A line longer than `line_cap` bytes fails the exchange.
  Result<std::string> exchange(std::string_view request, std::chrono::milliseconds limit,
                               size_t line_cap = 1 << 20);
  // False once an exchange has failed.
  bool usable() const { return usable_; }
  // True once the program was seen to end (its output closed) rather than stall or flood.
  bool ended() const { return ended_; }
  // The last few hundred bytes the program wrote to its standard error.
  const std::string& stderr_tail() const { return err_tail_; }
  pid_t pid() const { return child_->pid(); }

 private:
  LineChild(std::unique_ptr<ChildProcess> child, const Clock& clock);
  Result<std::string> broken(std::string why);
  void read_stderr();

  std::unique_ptr<ChildProcess> child_;
  const Clock& clock_;
  UniqueFd in_, out_, err_;
  std::string buffered_;
  std::string err_tail_;
  bool usable_ = true;
  bool ended_ = false;
};

}  // namespace sivo
