// Blocks SIGPIPE in the calling thread for the guard's lifetime, so a write to a pipe whose
// reader has gone fails with EPIPE instead of killing the process. A SIGPIPE that writes made
// pending while the guard stood is consumed before the old mask returns; one that was already
// pending when the guard began is left for the thread's usual handling.
#pragma once

#include <signal.h>

namespace sivo {

class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_set_;
  sigset_t old_;
  bool was_pending_ = false;
};

}  // namespace sivo
