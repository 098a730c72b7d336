#include "operator/selffix/lane_relay.h"

#include <arpa/inet.h>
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
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return fail(std::string("relay: ") + std::strerror(errno));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.string().size());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(listener, 16) != 0) {
    const std::string reason = std::strerror(errno);
    ::close(listener);
    return fail("relay: " + reason);
  }
  path_ = socket_path;
  address_ = address;
  port_ = port;
  return connections_.start(listener, [this](int client) { forward(client); });
}

void LaneRelay::forward(int client) {
  const int upstream = connect_to_address(address_, port_);
  if (upstream >= 0) {
    for (;;) {
      pollfd fds[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {connections_.wake_fd(), POLLIN, 0}};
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
  connections_.stop();
  if (!path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
    path_.clear();
  }
}

}  // namespace sivo::operator_::selffix
