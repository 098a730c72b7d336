#include "core/tcp_reachable.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sivo {
namespace {

// A loopback socket bound to a free port; listening or not as asked.
struct Port {
  int fd = -1;
  uint16_t port = 0;
  explicit Port(bool listening) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t size = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
    port = ntohs(addr.sin_port);
    if (listening) ::listen(fd, 4);
  }
  ~Port() { ::close(fd); }
};

TEST(TcpReachable, OpenPortsAnswerAndClosedOnesDoNot) {
  const Port open(true);
  const Port closed(false);  // bound, not listening: refused
  EXPECT_TRUE(tcp_reachable("127.0.0.1", open.port, std::chrono::milliseconds(2000)));
  EXPECT_TRUE(tcp_reachable("localhost", open.port, std::chrono::milliseconds(2000)));
  EXPECT_FALSE(tcp_reachable("127.0.0.1", closed.port, std::chrono::milliseconds(2000)));
}

}  // namespace
}  // namespace sivo
