// ListenSocket: an owned, bound and listening IPv4 TCP socket, created with plain POSIX calls
// before any async runtime exists and handed to the runtime later.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace sivo::http {

inline constexpr int kListenBacklog = 128;

// Move-only owner of a listening socket's descriptor; closes it unless released.
class ListenSocket {
 public:
  ListenSocket() = default;
  ListenSocket(int fd, std::string address, uint16_t port)
      : fd_(fd), address_(std::move(address)), port_(port) {}
  ~ListenSocket();
  ListenSocket(ListenSocket&& other) noexcept;
  ListenSocket& operator=(ListenSocket&& other) noexcept;
  ListenSocket(const ListenSocket&) = delete;
  ListenSocket& operator=(const ListenSocket&) = delete;

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The IPv4 address it is bound to, in dotted form, as given when binding.
  const std::string& address() const { return address_; }
  // The port it is bound to (the real one when bound to port 0).
  uint16_t port() const { return port_; }

  Status set_non_blocking();
  // Gives up ownership: the caller closes the returned descriptor.
  int release();
  void close();

 private:
  int fd_ = -1;
  std::string address_;
  uint16_t port_ = 0;
};

// Binds and listens on ipv4:port (backlog 128). The socket is close-on-exec, so child processes
// never keep the port open, and has SO_REUSEADDR, so a restart is not kept off its port by
// connections of the previous process lingering in TIME_WAIT (a live listener still blocks it).
// The error text is the system's description of the failing call.
Result<ListenSocket> bind_listen_socket(std::string_view ipv4, uint16_t port);

}  // namespace sivo::http
