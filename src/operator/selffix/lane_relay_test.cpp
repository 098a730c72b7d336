// The gate's relay on real sockets: a request through its Unix socket reaches the loopback lane and
// the answer comes back whole; stopping it ends a connection still open and removes its socket.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "core/testing/stub_http_server.h"
#include "core/testing/temp_dir.h"
#include "core/ip_address.h"
#include "operator/selffix/lane_relay.h"

namespace sivo::operator_::selffix {
namespace {

namespace fs = std::filesystem;

int connect_unix(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.string().size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  return out;
}

TEST(LaneRelay, ARequestThroughTheSocketReachesTheLaneAndStoppingEndsWhatIsOpen) {
  sivo::testing::TempDir dir;
  const std::string big(300000, 'x');  // more than one read of the relay
  sivo::testing::StubHttpServer lane([&](const sivo::testing::StubRequest& req, sivo::testing::StubConnection& c) {
    if (req.target == "/hold") {
      c.send_head(200, "text/plain");
      c.wait_release();
      return;
    }
    c.send_response(200, "text/plain", req.method + " " + req.target + " " + req.body + " " + big);
  });
  const fs::path socket = dir.path() / "lane.sock";
  LaneRelay relay;
  ASSERT_TRUE(relay.start(socket, lane.port()));
  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "only this user reaches the lane through it";

  const int asked = connect_unix(socket);
  ASSERT_GE(asked, 0);
  const std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi";
  ASSERT_EQ(::send(asked, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  const std::string answer = read_all(asked);
  ::close(asked);
  EXPECT_NE(answer.find("POST /v1/chat/completions hi " + big), std::string::npos) << answer.substr(0, 200);

  const int held = connect_unix(socket);
  ASSERT_GE(held, 0);
  const std::string hold = "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_GT(::send(held, hold.data(), hold.size(), MSG_NOSIGNAL), 0);
  char first[64];
  ASSERT_GT(::read(held, first, sizeof first), 0) << "the held answer began";
  relay.stop();
  EXPECT_EQ(read_all(held), "") << "the open connection ended with the relay";
  ::close(held);
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_LT(connect_unix(socket), 0);
}

// A listener on `address` at a free port that answers its one connection with "got " and what came.
struct EchoOnce {
  int fd = -1;
  uint16_t port = 0;
  std::thread thread;
  explicit EchoOnce(const IpAddress& address) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (address.v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      std::memcpy(&a->sin6_addr, address.bytes.data(), 16);
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      std::memcpy(&a->sin_addr, address.bytes.data(), 4);
      length = sizeof *a;
    }
    fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 1) != 0) return;
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    port = ntohs(address.v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                            : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    thread = std::thread([this] {
      const int client = ::accept(fd, nullptr, nullptr);
      if (client < 0) return;
      char buffer[256];
      const ssize_t n = ::read(client, buffer, sizeof buffer);
      const std::string answer = "got " + std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
      (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(client);
    });
  }
  ~EchoOnce() {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    if (thread.joinable()) thread.join();
    if (fd >= 0) ::close(fd);
  }
};

TEST(LaneRelay, TheAddressFormReachesTheAddressItWasGiven) {
  for (const char* text : {"127.0.0.2", "::1"}) {
    const std::optional<IpAddress> address = parse_ip_address(text);
    ASSERT_TRUE(address) << text;
    EchoOnce target(*address);
    ASSERT_NE(target.port, 0) << text << ": no listener";
    sivo::testing::TempDir dir;
    const fs::path socket = dir.path() / "api.sock";
    LaneRelay relay;
    ASSERT_TRUE(relay.start(socket, *address, target.port)) << text;
    const int asked = connect_unix(socket);
    ASSERT_GE(asked, 0) << text;
    ASSERT_EQ(::send(asked, "ping", 4, MSG_NOSIGNAL), 4);
    EXPECT_EQ(read_all(asked), "got ping") << text;
    ::close(asked);
    relay.stop();
  }
}

}  // namespace
}  // namespace sivo::operator_::selffix
