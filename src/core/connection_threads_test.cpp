#include "core/connection_threads.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

namespace sivo {
namespace {

// A listening loopback socket and its port.
std::pair<int, uint16_t> loopback_listener() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  EXPECT_EQ(::listen(fd, 16), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return {fd, ntohs(addr.sin_port)};
}

int connect_to(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Everything the peer sends until it closes (or ten seconds pass).
std::string read_to_end(int fd) {
  std::string out;
  char buffer[256];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) break;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// Each connection is served until the client sends a byte or the threads are woken; one past the
// bound is answered busy, and a finished connection's place is free for the next one.
TEST(ConnectionThreads, PastTheBoundAConnectionIsToldBusyAndAFinishedOneFreesItsPlace) {
  ConnectionThreads threads;
  const auto [listener, port] = loopback_listener();
  std::atomic<int> served{0};
  ASSERT_TRUE(threads.start(
      listener,
      [&](int client) {
        ++served;
        ::write(client, "hi", 2);
        pollfd fds[2] = {{client, POLLIN, 0}, {threads.wake_fd(), POLLIN, 0}};
        ::poll(fds, 2, 10'000);
        ::close(client);
      },
      {.max_open = 2, .busy_answer = "busy"}));
  const int first = connect_to(port);
  const int second = connect_to(port);
  char two[2];
  ASSERT_EQ(::read(first, two, 2), 2);
  ASSERT_EQ(::read(second, two, 2), 2);
  const int third = connect_to(port);
  EXPECT_EQ(read_to_end(third), "busy");
  ::close(third);
  // The first ends; the next connection is served in its place.
  ::write(first, "x", 1);
  EXPECT_EQ(read_to_end(first), "");
  ::close(first);
  // (Its thread may still be finishing when the next one knocks: that one is told busy, and tries again.)
  std::string answer;
  int fourth = -1;
  for (int attempt = 0; attempt < 100 && answer != "hi"; ++attempt) {
    if (fourth >= 0) {
      ::close(fourth);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    fourth = connect_to(port);
    answer.assign(2, '\0');
    answer.resize(static_cast<size_t>(std::max<ssize_t>(0, ::read(fourth, answer.data(), 2))));
  }
  EXPECT_EQ(answer, "hi");
  EXPECT_EQ(served.load(), 3);
  // Stopping wakes the connections still open, and they close.
  threads.stop();
  EXPECT_EQ(read_to_end(second), "");
  EXPECT_EQ(read_to_end(fourth), "");
  ::close(second);
  ::close(fourth);
}

TEST(ConnectionThreads, ARefusedAdmissionClosesTheConnectionAndEndsTheAccepting) {
  ConnectionThreads threads;
  const auto [listener, port] = loopback_listener();
  std::atomic<int> served{0};
  std::atomic<bool> open{true};
  ASSERT_TRUE(threads.start(
      listener,
      [&](int client) {
        ++served;
        ::close(client);
      },
      {.admit = [&] { return open.load(); }}));
  const int first = connect_to(port);
  EXPECT_EQ(read_to_end(first), "");
  ::close(first);
  open = false;
  const int second = connect_to(port);
  EXPECT_EQ(read_to_end(second), "");
  ::close(second);
  EXPECT_EQ(served.load(), 1);
}

}  // namespace
}  // namespace sivo
