// Plain POSIX binding of listening sockets.
#include "http/listen_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace sivo::http {
namespace {

std::string errno_text(int err) { return std::system_category().message(err); }

}  // namespace

ListenSocket::~ListenSocket() { close(); }

ListenSocket::ListenSocket(ListenSocket&& other) noexcept
    : fd_(other.fd_), address_(std::move(other.address_)), port_(other.port_) {
  other.fd_ = -1;
}

ListenSocket& ListenSocket::operator=(ListenSocket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    address_ = std::move(other.address_);
    port_ = other.port_;
    other.fd_ = -1;
  }
  return *this;
}

Status ListenSocket::set_non_blocking() {
  if (fd_ < 0) return fail(errno_text(EBADF));
  const int flags = ::fcntl(fd_, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) return fail(errno_text(errno));
  return {};
}

int ListenSocket::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void ListenSocket::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Result<ListenSocket> bind_listen_socket(std::string_view ipv4, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  const std::string host(ipv4);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return fail("invalid IPv4 address: " + host);

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno_text(errno));
  ListenSocket socket(fd, host, port);

  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) return fail(errno_text(errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) return fail(errno_text(errno));
  // With SO_REUSEADDR two sockets may bind the same port until one listens; the loser fails
  // here, so a failed listen counts as a busy port just like a failed bind.
  if (::listen(fd, kListenBacklog) < 0) return fail(errno_text(errno));

  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) < 0) return fail(errno_text(errno));
  return ListenSocket(socket.release(), host, ntohs(bound.sin_port));
}

}  // namespace sivo::http
