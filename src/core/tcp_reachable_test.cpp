#include "core/tcp_reachable.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/unique_fd.h"

namespace sivo {
namespace {

using std::chrono::milliseconds;

// A loopback socket bound to a free port; listening only when asked.
struct BoundPort {
  UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  uint16_t port = 0;
  explicit BoundPort(bool listening) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return;
    socklen_t len = sizeof(a);
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (listening) ::listen(fd.get(), 4);
  }
};

TEST(TcpReachable, OpensOnlyWhereSomethingListens) {
  BoundPort open(true);
  BoundPort closed(false);  // bound, not listening: the connection is refused
  ASSERT_NE(open.port, 0);
  ASSERT_NE(closed.port, 0);
  EXPECT_TRUE(tcp_reachable("127.0.0.1", open.port, milliseconds(2000)));
  EXPECT_TRUE(tcp_reachable("  localhost ", open.port, milliseconds(2000)));
  EXPECT_FALSE(tcp_reachable("127.0.0.1", closed.port, milliseconds(2000)));
}

TEST(TcpReachable, RefusesBlankHostsUnknownNamesAndNoTime) {
  BoundPort open(true);
  EXPECT_FALSE(tcp_reachable("", open.port, milliseconds(500)));
  EXPECT_FALSE(tcp_reachable("   ", open.port, milliseconds(500)));
  EXPECT_FALSE(tcp_reachable("no-such-host.invalid", open.port, milliseconds(500)));
  EXPECT_FALSE(tcp_reachable("127.0.0.1", open.port, milliseconds(0)));
}

}  // namespace
}  // namespace sivo
