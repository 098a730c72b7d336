// The test ports of the lanes' tests: the machine-wide port blocks of every test
// (core/testing/test_ports.h) under the names the lane tests use, and a port held refusing.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

#include "core/testing/test_ports.h"

namespace sivo::lanes::test_ports {

using sivo::testing::ephemeral_port_range;
using sivo::testing::kPortBlocksBeforeReuse;
using sivo::testing::kPortBlockSize;
using sivo::testing::port_block_lock_folder;
using sivo::testing::port_is_free;
using sivo::testing::PortBlocks;
using sivo::testing::process_port_blocks;
using sivo::testing::quiet_free_port;
using sivo::testing::quiet_port_range;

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
