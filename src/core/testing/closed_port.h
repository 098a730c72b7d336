// Test helper: a loopback port with nothing listening on it, for the refused-connection cases.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace sivo::testing {

// A loopback port bound and held without listening: connecting to it is refused for as long as the
// object lives, and no other process can take the port meanwhile (a port let go of can be bound by
// a test running beside this one, which then answers in its place).
class RefusingLoopbackPort {
 public:
  RefusingLoopbackPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
  }
  ~RefusingLoopbackPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  RefusingLoopbackPort(const RefusingLoopbackPort&) = delete;
  RefusingLoopbackPort& operator=(const RefusingLoopbackPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A refusing port held until the test process ends, for fixtures that keep only its number.
inline uint16_t refusing_port_for_the_process() {
  static std::mutex mutex;
  static std::vector<std::unique_ptr<RefusingLoopbackPort>> held;
  const std::lock_guard lock(mutex);
  return held.emplace_back(std::make_unique<RefusingLoopbackPort>())->port();
}

}  // namespace sivo::testing
