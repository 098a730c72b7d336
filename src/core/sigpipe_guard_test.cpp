// The SIGPIPE guard: a write to a pipe without a reader fails instead of killing the process, the
// signal it raised is drained and the thread's mask comes back; a signal pending before the guard
// is left alone.
#include "core/sigpipe_guard.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace sivo {
namespace {

bool sigpipe_pending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

bool sigpipe_blocked() {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, SIGPIPE) == 1;
}

// Runs the case with SIGPIPE's default action (ending the process), so a guard that lets the
// signal through ends the test binary.
class SigpipeGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &dfl, &old_action_), 0);
    ASSERT_FALSE(sigpipe_pending());
  }
  void TearDown() override { sigaction(SIGPIPE, &old_action_, nullptr); }

  struct sigaction old_action_ {};
};

TEST_F(SigpipeGuardTest, AWriteWithoutAReaderFailsAndLeavesNothingPending) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  const bool blocked_before = sigpipe_blocked();
  {
    SigpipeGuard guard;
    EXPECT_TRUE(sigpipe_blocked());
    errno = 0;
    EXPECT_EQ(::write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_TRUE(sigpipe_pending());
  }
  EXPECT_FALSE(sigpipe_pending());
  EXPECT_EQ(sigpipe_blocked(), blocked_before);
  ::close(fds[1]);
}

TEST_F(SigpipeGuardTest, ASignalPendingBeforeTheGuardStaysPending) {
  sigset_t pipe_set, old_mask;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask), 0);
  ASSERT_EQ(::raise(SIGPIPE), 0);
  ASSERT_TRUE(sigpipe_pending());
  { SigpipeGuard guard; }
  EXPECT_TRUE(sigpipe_pending());
  EXPECT_TRUE(sigpipe_blocked());
  const timespec zero{};
  EXPECT_EQ(sigtimedwait(&pipe_set, nullptr, &zero), SIGPIPE);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

}  // namespace
}  // namespace sivo
