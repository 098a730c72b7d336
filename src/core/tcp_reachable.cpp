#include "core/tcp_reachable.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace sivo {

namespace {

// One non-blocking connect to the address, waited for until `deadline`.
bool connects(const addrinfo& address, std::chrono::steady_clock::time_point deadline) {
  const int fd =
      ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol);
  if (fd < 0) return false;
  bool open = ::connect(fd, address.ai_addr, address.ai_addrlen) == 0;
  if (!open && errno == EINPROGRESS) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd waiting{fd, POLLOUT, 0};
    if (left.count() > 0 && ::poll(&waiting, 1, static_cast<int>(left.count())) == 1) {
      int error = 0;
      socklen_t size = sizeof error;
      open = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
  }
  ::close(fd);
  return open;
}

}  // namespace

bool tcp_reachable(std::string_view host, uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string name(host);
  if (::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr)
    return false;
  bool open = false;
  for (const addrinfo* a = found; a != nullptr && !open && std::chrono::steady_clock::now() < deadline;
       a = a->ai_next)
    open = connects(*a, deadline);
  ::freeaddrinfo(found);
  return open;
}

}  // namespace sivo
