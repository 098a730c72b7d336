#include "core/connection_threads.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/socket_relay.h"

namespace sivo {

ConnectionThreads::~ConnectionThreads() { stop(); }

Status ConnectionThreads::start(int listener, std::function<void(int client)> serve, ConnectionOptions options) {
  listener_ = listener;
  if (::pipe2(wake_, O_CLOEXEC) != 0) return fail(std::string("wake pipe: ") + std::strerror(errno));
  serve_ = std::move(serve);
  options_ = std::move(options);
  acceptor_ = std::thread([this] { accept_loop(); });
  return {};
}

void ConnectionThreads::accept_loop() {
  while (!stopping_.load()) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (options_.admit && !options_.admit()) {
      ::close(client);
      return;
    }
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (it->done.load()) {
        it->thread.join();
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    if (options_.max_open != 0 && connections_.size() >= options_.max_open) {
      send_all(client, options_.busy_answer.data(), options_.busy_answer.size());
      ::close(client);
      continue;
    }
    Connection& c = connections_.emplace_back();
    c.thread = std::thread([this, client, &c] {
      serve_(client);
      c.done.store(true);
    });
  }
}

void ConnectionThreads::wake() {
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
}

void ConnectionThreads::stop() {
  if (stopping_.exchange(true)) return;
  wake();
  if (acceptor_.joinable()) acceptor_.join();
  std::list<Connection> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (Connection& c : connections)
    if (c.thread.joinable()) c.thread.join();
  for (int* fd : {&listener_, &wake_[0], &wake_[1]})
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
}

}  // namespace sivo
