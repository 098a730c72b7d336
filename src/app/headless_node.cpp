#include "app/headless_node.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <cstdlib>
#include <string>

#include "app/data_dir.h"
#include "app/node_start.h"
#include "core/log.h"
#include "core/process.h"

namespace sivo::app {
namespace {

int fail_start(const std::string& why) {
  log::err("[Sivo] headless server failed: " + why);
  return 1;
}

// Blocks the stop signals in this thread, before any other thread exists, so that every thread
// inherits the mask and only the main thread's sigwait receives them. (Children get a clean mask
// at spawn.)
sigset_t block_stop_signals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  return stop;
}

}  // namespace

int run_headless_node(const Env& env) {
  const sigset_t stop_signals = block_stop_signals();
  auto started = start_node(env, app_local_data_dir(env), NodeStartOptions{.headless = true});
  if (!started) return fail_start(started.error().message);
  RunningNode& node = **started;
  const uint16_t port = node.port();

  // The one place the local key is shown: the owner opens this link on this machine to sign in.
  log::out("[Sivo] Sign in: http://127.0.0.1:" + std::to_string(port) + "/auth/auto?key=" + node.local_key);

  log::out("[Sivo Server] Headless node running: device=" + node.device_id + ", name=" + node.device_name +
           ", port=" + std::to_string(port));
  // Runs until asked to stop, then stops in order (see RunningNode::stop) and leaves. A node that
  // simply dies takes its engines with it through their parent-death signal.
  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  log::out(
      fmt::format("[Sivo] headless node stopping ({}): stopping the background tasks", ::strsignal(sig)));
  // The process exits after the stop: a browser, a shell command or any other program a run
  // started ends now rather than being waited for.
  end_every_run_for_exit();
  node.stop();
  log::out("[Sivo] headless node stopped");
  std::_Exit(0);
}

}  // namespace sivo::app
