#include "core/tcp_reachable.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/text.h"
#include "core/unique_fd.h"

namespace sivo {

namespace {

// One non-blocking connect to `address`, waiting at most until `until`.
bool connect_within(const addrinfo& address, std::chrono::steady_clock::time_point until) {
  UniqueFd fd(
      ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol));
  if (!fd.valid()) return false;
  if (::connect(fd.get(), address.ai_addr, address.ai_addrlen) == 0) return true;
  if (errno != EINPROGRESS) return false;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd.get(), POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    int error = 0;
    socklen_t len = sizeof(error);
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) return false;
    return error == 0;
  }
}

}  // namespace

bool tcp_reachable(std::string_view host, uint16_t port, std::chrono::milliseconds limit) {
  const std::string name(text::trim(host));
  if (name.empty() || limit.count() <= 0) return false;
  const auto until = std::chrono::steady_clock::now() + limit;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(name.c_str(), service.c_str(), &hints, &found) != 0 || !found) return false;
  bool reached = false;
  for (const addrinfo* a = found; a && !reached; a = a->ai_next) reached = connect_within(*a, until);
  ::freeaddrinfo(found);
  return reached;
}

}  // namespace sivo
