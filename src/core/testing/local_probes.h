// Test helpers shared by every folder's tests: a loopback port no other test process is handed,
// whether something listens on a loopback port, a loopback listener that counts who reached it,
// and whether any process on the machine still has a marker in its command line (to show that a
// process tree is gone).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/test_ports.h"

namespace sivo::testing {

// A port for a server the test starts: from this test process's held block (test_ports.h), so
// no other test process is handed it.
inline uint16_t free_loopback_port() { return quiet_free_port(); }

inline bool loopback_port_listening(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return up;
}

// The command line of every process on the machine, its arguments joined by spaces.
inline std::vector<std::string> process_command_lines() {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    // Plain reads: a process that ends while it is read fails the read, where a stream throws.
    std::string cmdline;
    const int fd = ::open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
      cmdline.append(buffer, static_cast<size_t>(got));
    ::close(fd);
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    out.push_back(std::move(cmdline));
  }
  return out;
}

// True when a process's command line (arguments joined by spaces) holds `marker`.
inline bool process_with_marker(const std::string& marker) {
  for (const std::string& cmdline : process_command_lines())
    if (cmdline.find(marker) != std::string::npos) return true;
  return false;
}

// A listener that accepts and counts every connection that reaches it, keeps the first bytes each
// one sent (at most 200, waited for at most 200 ms) and closes it: whether a sandboxed program or
// the node got out, and what it sent. On loopback unless an address of the test's own network is
// given; port() is 0 when that address cannot be bound.
class CountingListener {
 public:
  explicit CountingListener(const char* address = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::inet_pton(AF_INET, address, &addr.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0)
      return;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        accepted_.fetch_add(1);
        pollfd data{client, POLLIN, 0};
        char buffer[200];
        const ssize_t n = ::poll(&data, 1, 200) > 0 ? ::recv(client, buffer, sizeof buffer, 0) : 0;
        if (n > 0) {
          std::lock_guard lock(mutex_);
          first_bytes_.append(buffer, static_cast<size_t>(n)).append("\n");
        }
        ::close(client);
      }
    });
  }
  CountingListener(const CountingListener&) = delete;
  CountingListener& operator=(const CountingListener&) = delete;
  ~CountingListener() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // The connections accepted so far, once `at_least` have arrived or two seconds have passed.
  int accepted(int at_least = 0) const {
    for (int i = 0; i < 40 && accepted_.load() < at_least; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return accepted_.load();
  }
  // The start of what each connection sent, one line each, for a failure message.
  std::string seen() const {
    std::lock_guard lock(mutex_);
    return first_bytes_;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mutex_;
  std::string first_bytes_;
  std::thread thread_;
};

}  // namespace sivo::testing
