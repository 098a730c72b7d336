// The accept side of the node's small relays: a listening socket served on a thread of its own,
// each accepted connection on a thread of its own, all of them woken by one pipe that stays
// readable once written. Finished connections are joined as new ones arrive, so a long job keeps
// few threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "core/result.h"

namespace sivo {

// How a ConnectionThreads serves its listener.
struct ConnectionOptions {
  // Connections open at once (0: no bound); one past it is sent `busy_answer` and closed.
  size_t max_open = 0;
  std::string busy_answer;
  // Asked before each accepted connection is served; false closes it and ends the accepting.
  std::function<bool()> admit;
};

class ConnectionThreads {
 public:
  ConnectionThreads() = default;
  ~ConnectionThreads();
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // Serves `listener` (owned from here on): each connection goes to `serve`, which owns its socket.
  Status start(int listener, std::function<void(int client)> serve, ConnectionOptions options = {});
  // Readable once wake() or stop() was called: each connection's poll holds it beside its sockets.
  int wake_fd() const { return wake_[0]; }
  // Wakes every connection's poll (and the accepting), for a reason the caller keeps.
  void wake();
  // Stops accepting, wakes every connection, waits for their threads and closes the sockets.
  void stop();

 private:
  struct Connection {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void accept_loop();

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::function<void(int)> serve_;
  ConnectionOptions options_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::list<Connection> connections_;
};

}  // namespace sivo
