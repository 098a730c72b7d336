// Ports for engines that tests and benchmarks start. A port found by binding port 0 and closing
// the socket comes from the kernel's ephemeral range, where every other test's port-0 socket and
// outgoing connection also lands: one of them can take it before the engine binds it. These ports
// come from below the ephemeral range instead (read from /proc/sys/net/ipv4/ip_local_port_range),
// are checked free at the moment they are handed out, and are never handed out twice by one
// process.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <random>
#include <stdexcept>
#include <utility>

namespace sivo::lanes::test_ports {

// The kernel's ephemeral port range; Linux's default when the file cannot be read.
inline std::pair<uint32_t, uint32_t> ephemeral_port_range() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  uint32_t low = 0, high = 0;
  if (in >> low >> high && low > 0 && low <= high && high <= 65535) return {low, high};
  return {32768, 60999};
}

// The range the ports are drawn from: 20000 up to just below the ephemeral range (clear of the
// well-known ports of this system, 18000 and 18080..18081), or above it when that leaves too
// little room.
inline std::pair<uint32_t, uint32_t> quiet_port_range() {
  const auto [low, high] = ephemeral_port_range();
  constexpr uint32_t kFloor = 20000;
  if (low > kFloor + 1000) return {kFloor, low - 1};
  if (high + 1000 < 65535) return {high + 1, 65535};
  throw std::runtime_error("no port range outside the ephemeral range");
}

// True when nothing is bound to 127.0.0.1:port (nor to the wildcard address on it).
inline bool port_is_free(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A free port below the ephemeral range. Each call of one process moves on from the last port it
// gave (starting at a random place, so processes that run side by side rarely meet), so two
// lanes of one test never get the same port even before the first one binds.
inline uint16_t quiet_free_port() {
  static std::atomic<uint32_t> next{0};
  const auto [low, high] = quiet_port_range();
  const uint32_t span = high - low + 1;
  uint32_t expected = 0;
  if (next.load() == 0) {
    std::random_device seed;
    next.compare_exchange_strong(expected, 1 + seed() % span);
  }
  for (uint32_t tries = 0; tries < span; ++tries) {
    const uint32_t offset = next.fetch_add(1) % span;
    const auto port = static_cast<uint16_t>(low + offset);
    if (port_is_free(port)) return port;
  }
  throw std::runtime_error("no free port below the ephemeral range");
}

// A port on which nothing answers, held so for the object's life: a socket bound to it without
// listening makes every connect there refused, and no other test can take the port meanwhile (a
// port that was merely free when chosen can be taken by another test's server before it is read).
class RefusingPort {
 public:
  RefusingPort() {
    for (int tries = 0; tries < 64 && fd_ < 0; ++tries) {
      const uint16_t port = quiet_free_port();
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        fd_ = fd;
        port_ = port;
      } else {
        ::close(fd);
      }
    }
    if (fd_ < 0) throw std::runtime_error("no port could be held below the ephemeral range");
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  ~RefusingPort() { ::close(fd_); }

  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace sivo::lanes::test_ports
