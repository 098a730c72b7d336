#include "operator/selffix/lane_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/socket_relay.h"

namespace sivo::operator_::selffix {

LaneRelay::~LaneRelay() { stop(); }

Status LaneRelay::start(const std::filesystem::path& socket_path, uint16_t port) {
  return start(socket_path, IpAddress{.v6 = false, .bytes = {127, 0, 0, 1}}, port);
}

Status LaneRelay::start(const std::filesystem::path& socket_path, const IpAddress& address, uint16_t port) {
  sockaddr_un addr{};
  if (socket_path.string().size() >= sizeof addr.sun_path) return fail("the relay's socket path is too long");
  if (::pipe2(wake_, O_CLOEXEC) != 0) return fail(std::string("relay: ") + std::strerror(errno));
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return fail(std::string("relay: ") + std::strerror(errno));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.string().size());
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(socket_path.c_str(), 0600) != 0 ||
      ::listen(listener_, 16) != 0)
    return fail(std::string("relay: ") + std::strerror(errno));
  path_ = socket_path;
  address_ = address;
  port_ = port;
  acceptor_ = std::thread([this] { accept_loop(); });
  return {};
}

void LaneRelay::accept_loop() {
  while (!stopping_.load()) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, client] { forward(client); });
  }
}

void LaneRelay::forward(int client) {
  const int upstream = connect_to_address(address_, port_);
  if (upstream >= 0) {
    for (;;) {
      pollfd fds[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[2].revents != 0) break;
      if (fds[0].revents != 0 && !relay_some(client, upstream)) break;
      if (fds[1].revents != 0 && !relay_some(upstream, client)) break;
    }
    ::close(upstream);
  }
  ::close(client);
}

void LaneRelay::stop() {
  if (stopping_.exchange(true)) return;
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (std::thread& t : connections) t.join();
  for (int* fd : {&listener_, &wake_[0], &wake_[1]})
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
  if (!path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
}

}  // namespace sivo::operator_::selffix
